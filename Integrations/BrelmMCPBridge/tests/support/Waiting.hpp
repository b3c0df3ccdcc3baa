#pragma once

// How the tests wait: for progress, never for a time that a slow or busy
// machine could pass while everything works.

#include <sys/types.h>

#include <chrono>
#include <optional>

namespace brelm::testing {

// The longest a test waits for something that comes at once when all is well
// (a reply, a thread's next step, a server's end) before it calls it missing.
// A passing test never waits it out, so it is far beyond what any loaded
// machine takes; a test that must tell "late" from "never" gives both sides
// margins of their own.
inline constexpr std::chrono::seconds patience{60};

// The CPU time that process `pid` has used so far, all its threads together,
// in clock ticks; nothing when there is no such process.
std::optional<unsigned long long> cpuTicks(pid_t pid);

// A wait on a child process that lasts as long as the child works: it is over
// once the child has neither used CPU time nor been seen to make progress
// (output, say) for `stall`, or after `limit` in all.
class ProgressWait {
public:
    static constexpr std::chrono::minutes defaultLimit{10};

    ProgressWait(pid_t pid, std::chrono::milliseconds stall, std::chrono::milliseconds limit = defaultLimit);

    // The caller saw the child make progress.
    void progressed();
    // Whether the wait is over; looks at the child's CPU time.
    bool over();
    // How long to block before looking again (a poll timeout).
    int sliceMilliseconds() const;

private:
    using Clock = std::chrono::steady_clock;
    pid_t pid_;
    std::chrono::milliseconds stall_;
    Clock::time_point end_;
    Clock::time_point lastProgress_;
    std::optional<unsigned long long> lastTicks_;
};

}  // namespace brelm::testing
