#include "Waiting.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace brelm::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A child that spends `working` on the CPU (or asleep, when it is not `busy`), then exits.
class Child {
public:
    Child(bool busy, std::chrono::milliseconds working) {
        pid_ = ::fork();
        if (pid_ == 0) {
            const auto until = Clock::now() + working;
            while (Clock::now() < until) {
                if (!busy) ::usleep(10000);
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
        if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
        pid_ = -1;
        return true;
    }

private:
    pid_t pid_ = -1;
};

TEST(ProgressWait, LastsWhileTheChildWorksAndGivesUpOnceItStalls) {
    constexpr auto stall = 500ms;
    {
        // Four times the stall on the CPU, without a sign of progress but its CPU time.
        Child worker(true, 4 * stall);
        ASSERT_GT(worker.pid(), 0);
        ProgressWait wait(worker.pid(), stall);
        bool exited = false;
        while (!(exited = worker.exited()) && !wait.over()) std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(exited) << "given up on a child that worked";
    }
    {
        // Asleep as long: given up after the stall, and not before.
        Child sleeper(false, 4 * stall);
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
    ProgressWait wait(sleeper.pid(), 200ms, 1s);
    while (!wait.over()) {
        wait.progressed();
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(Clock::now() - started, 1s);
}

TEST(ProgressWait, CountsTheCPUTimeOfEveryThread) {
    const auto before = cpuTicks(::getpid());
    ASSERT_TRUE(before);
    std::thread worker([] {
        for (const auto until = Clock::now() + 100ms; Clock::now() < until;) {
        }
    });
    worker.join();
    EXPECT_GT(*cpuTicks(::getpid()), *before);
    EXPECT_FALSE(cpuTicks(-1));
}

}  // namespace
}  // namespace brelm::testing
