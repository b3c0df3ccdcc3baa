#include "Waiting.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace brelm::testing {

std::optional<unsigned long long> cpuTicks(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // The command name in parentheses may hold spaces: the fields that count come after its ')'.
    const std::size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(nameEnd + 1));
    // state, ppid, pgrp, session, tty_nr, tpgid, flags, minflt, cminflt, majflt, cmajflt, then utime, stime.
    std::string skipped;
    for (int field = 0; field < 11; ++field) fields >> skipped;
    unsigned long long user = 0, system = 0;
    if (!(fields >> user >> system)) return std::nullopt;
    return user + system;
}

ProgressWait::ProgressWait(pid_t pid, std::chrono::milliseconds stall, std::chrono::milliseconds limit)
    : pid_(pid), stall_(stall), end_(Clock::now() + limit), lastProgress_(Clock::now()), lastTicks_(cpuTicks(pid)) {}

void ProgressWait::progressed() { lastProgress_ = Clock::now(); }

bool ProgressWait::over() {
    const auto ticks = cpuTicks(pid_);
    const auto now = Clock::now();
    if (ticks != lastTicks_) {
        lastTicks_ = ticks;
        lastProgress_ = now;
    }
    return now >= end_ || now - lastProgress_ >= stall_;
}

int ProgressWait::sliceMilliseconds() const {
    constexpr std::chrono::milliseconds longest{200};
    return static_cast<int>(std::min(longest, stall_).count());
}

}  // namespace brelm::testing
