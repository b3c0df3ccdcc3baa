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

// The time that the threads of process `pid` have spent on a CPU or ready to
// run and waiting for one, all together so far, in nanoseconds; nothing when
// there is no such process. It grows while the process works, however busy
// the machine, and stands still while it waits for input or a timer.
std::optional<unsigned long long> workedNanoseconds(pid_t pid);

// A wait on a child process that lasts as long as the child works: it is over
// once the child has neither worked (above) for 10 ms nor been seen to make
// progress (output, say) in the last `stall`, or after `limit` in all. The
// threshold leaves out the moments a waiting process spends on a timer's
// wake-up.
class ProgressWait {
public:
    static constexpr std::chrono::minutes defaultLimit{10};
    static constexpr unsigned long long workThatCounts = 10'000'000;  // nanoseconds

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
    std::optional<unsigned long long> workedAtProgress_;
};

}  // namespace brelm::testing
