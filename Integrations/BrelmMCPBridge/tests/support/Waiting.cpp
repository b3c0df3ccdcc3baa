/*
 * Decides when a wait on another process should end, by summing each thread's scheduler times from
 * /proc. ProgressWait ends at a fixed deadline, or after a stall with neither a progressed() call
 * nor enough new CPU work.
 */
#include "Waiting.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

namespace brelm::testing {

// Gives nullopt when the task directory cannot be opened; an unreadable thread adds nothing.
std::optional<unsigned long long> workedNanoseconds(pid_t pid) {
    // Each thread's schedstat: time on a CPU, time waiting for one, time slices.
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    std::filesystem::directory_iterator walk(tasks, error);
    if (error) return std::nullopt;
    unsigned long long total = 0;
    for (const auto& task : walk) {
        std::ifstream stats(task.path() / "schedstat");
        unsigned long long running = 0, waiting = 0;
        if (stats >> running >> waiting) total += running + waiting;
    }
    return total;
}

ProgressWait::ProgressWait(pid_t pid, std::chrono::milliseconds stall, std::chrono::milliseconds limit)
    : pid_(pid), stall_(stall), end_(Clock::now() + limit), lastProgress_(Clock::now()), workedAtProgress_(workedNanoseconds(pid)) {}

void ProgressWait::progressed() { lastProgress_ = Clock::now(); }

bool ProgressWait::over() {
    const auto worked = workedNanoseconds(pid_);
    const auto now = Clock::now();
    if (!worked || !workedAtProgress_ || *worked < *workedAtProgress_) {
        workedAtProgress_ = worked;  // gone, or a thread ended and took its share along
    } else if (*worked - *workedAtProgress_ >= workThatCounts) {
        workedAtProgress_ = worked;
        lastProgress_ = now;
    }
    return now >= end_ || now - lastProgress_ >= stall_;
}

int ProgressWait::sliceMilliseconds() const {
    constexpr std::chrono::milliseconds longest{200};
    // A 50 ms stall gives 50 ms slices; a 2 s stall gives 200.
    return static_cast<int>(std::min(longest, stall_).count());
}

}  // namespace brelm::testing
