/*
 * Tests ProgressWait and workedNanoseconds against real work. Forked children either spin on the
 * CPU or sleep, and the test polls them every 20 ms until they exit or the wait is over. A thread
 * of this process spins for a measured time. A Child is reaped either by exited() or, if still
 * running, killed and reaped by its destructor.
 */
#include "Waiting.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace brelm::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A child that spends `working` on the CPU (or asleep, when it is not `busy`), then exits.
class Child {
public:
    // The forked child never returns into the test: it sleeps or spins, never both, then leaves by
    // _exit, which skips the parent's atexit handlers and stdio flushing.
    Child(bool busy, std::chrono::milliseconds working) {
        pid_ = ::fork();
        if (pid_ == 0) {
            if (!busy) ::usleep(static_cast<useconds_t>(working.count() * 1000));
            for (const auto until = Clock::now() + working; busy && Clock::now() < until;) {
            }
            ::_exit(0);
        }
    }
    ~Child() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }
    bool exited() {
        // WNOHANG gives 0 while the child runs; once it is reaped, pid_ becomes -1 so the
        // destructor kills no other process.
        if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
        pid_ = -1;
        return true;
    }

private:
    pid_t pid_ = -1;
};

TEST(ProgressWait, LastsWhileTheChildWorksAndGivesUpOnceItStalls) {
    constexpr auto stall = 1s;
    {
        // Three times the stall at work, without a sign of progress but its work.
        Child worker(true, 3 * stall);
        ASSERT_GT(worker.pid(), 0);
        ProgressWait wait(worker.pid(), stall);
        bool exited = false;
        while (!(exited = worker.exited()) && !wait.over()) std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(exited) << "given up on a child that worked";
    }
    {
        // Asleep as long: given up after the stall, and not before.
        Child sleeper(false, 3 * stall);
        ASSERT_GT(sleeper.pid(), 0);
        const auto started = Clock::now();
        ProgressWait wait(sleeper.pid(), stall);
        while (!sleeper.exited() && !wait.over()) std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(wait.over()) << "waited on a child that did nothing";
        EXPECT_GE(Clock::now() - started, stall);
    }
}

TEST(ProgressWait, ProgressTheCallerSeesKeepsItGoingAndTheLimitEndsIt) {
    Child sleeper(false, 10s);
    ASSERT_GT(sleeper.pid(), 0);
    const auto started = Clock::now();
    // Progress every 20 ms keeps the 200 ms stall from ever running out, so only the 1 s limit
    // ends the wait, well before the 10 s sleeper exits.
    ProgressWait wait(sleeper.pid(), 200ms, 1s);
    while (!wait.over()) {
        wait.progressed();
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(Clock::now() - started, 1s);
}

TEST(ProgressWait, CountsTheWorkOfEveryThread) {
    const auto before = workedNanoseconds(::getpid());
    ASSERT_TRUE(before);
    std::atomic<bool> worked{false}, released{false};
    // The thread stays alive after its 100 ms of spinning until the measurement is taken.
    std::thread worker([&] {
        for (const auto until = Clock::now() + 100ms; Clock::now() < until;) {
        }
        worked = true;
        while (!released) std::this_thread::sleep_for(1ms);
    });
    while (!worked) std::this_thread::sleep_for(1ms);
    const auto during = workedNanoseconds(::getpid());
    released = true;
    worker.join();
    ASSERT_TRUE(during);
    // 100 ms of spinning is 100'000'000 ns.
    EXPECT_GE(*during, *before + 100'000'000);
    EXPECT_FALSE(workedNanoseconds(-1));
}

}  // namespace
}  // namespace brelm::testing
