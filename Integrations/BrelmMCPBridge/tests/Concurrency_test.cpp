/*
 * Tests for RunLoop and SerialQueue. They check that posted closures run in order, that runOn
 * returns values and rethrows, that drain takes only what is queued at the time, and how runUntil
 * handles its predicate and deadline. Further cases stop a loop before it runs, run a
 * SerialQueue's work on one named thread, and destroy a queue from its own thread. LoopThread
 * drives a loop on a separate thread so runOn can block on it from the test thread.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <vector>

#include "brelm/Concurrency.hpp"
#include "support/Waiting.hpp"

namespace brelm {
namespace {

using namespace std::chrono_literals;

// Runs a RunLoop on a thread of its own for the length of a test.
class LoopThread {
public:
    // The loop member is declared before thread_, so it exists before the thread starts calling
    // run.
    LoopThread() : thread_([this] { loop.run(); }) {}
    ~LoopThread() {
        // join waits for run to return, and stop is what lets it return.
        loop.stop();
        thread_.join();
    }
    RunLoop loop;

private:
    std::thread thread_;
};

TEST(RunLoopTest, RunsClosuresInOrderOnItsThread) {
    LoopThread runner;
    std::vector<int> order;
    for (int i = 0; i < 50; ++i) runner.loop.post([&order, i] { order.push_back(i); });
    // This is queued after the 50 posts, so by the time runOn returns the loop has run them in
    // order, and reading order afterwards needs no lock.
    bool onLoop = runOn(runner.loop, [&] { return runner.loop.isRunningThread(); });
    EXPECT_TRUE(onLoop);
    EXPECT_FALSE(runner.loop.isRunningThread());
    std::vector<int> expected(50);
    for (int i = 0; i < 50; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
}

TEST(RunLoopTest, RunOnReturnsValuesAndRethrows) {
    LoopThread runner;
    EXPECT_EQ(runOn(runner.loop, [] { return 42; }), 42);
    EXPECT_THROW(runOn(runner.loop, []() -> int { throw std::out_of_range("x"); }), std::out_of_range);
    int touched = 0;
    runOn(runner.loop, [&] { touched = 1; });
    EXPECT_EQ(touched, 1);
}

TEST(RunLoopTest, DrainRunsOnlyWhatIsQueuedNow) {
    RunLoop loop;
    int runs = 0;
    loop.post([&] {
        ++runs;
        loop.post([&] { ++runs; });
    });
    // The closure posted from inside the first one is not yet queued when drain starts, so it
    // waits for the next drain: runs goes 1, then 2.
    loop.drain();
    EXPECT_EQ(runs, 1);
    loop.drain();
    EXPECT_EQ(runs, 2);
}

TEST(RunLoopTest, RunUntilStopsWhenDoneOrAtTheDeadline) {
    RunLoop loop;
    int runs = 0;
    for (int i = 0; i < 3; ++i) loop.post([&] { ++runs; });
    // The predicate holds after two of the three closures, so the third stays queued.
    EXPECT_TRUE(loop.runUntil([&] { return runs == 2; }, testing::patience));
    EXPECT_EQ(runs, 2);

    auto start = std::chrono::steady_clock::now();
    // The third closure runs, runs stays at 3 and never reaches 10, so runUntil returns false only
    // after the 30ms deadline.
    EXPECT_FALSE(loop.runUntil([&] { return runs == 10; }, 30ms));
    EXPECT_EQ(runs, 3);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(RunLoopTest, StopBeforeRunReturnsAndDropsQueuedWork) {
    RunLoop loop;
    bool ran = false;
    loop.post([&] { ran = true; });
    // A stop that comes before run makes run return at once, and the queued closure is dropped.
    loop.stop();
    loop.run();
    EXPECT_FALSE(ran);
}

TEST(SerialQueueTest, RunsInOrderOnOneNamedThread) {
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::promise<std::string> name;
    {
        SerialQueue queue("brelm.read-service.worker");
        queue.async([&] {
            char buffer[32] = {};
            pthread_getname_np(pthread_self(), buffer, sizeof buffer);
            name.set_value(buffer);
        });
        for (int i = 0; i < 100; ++i) {
            queue.async([&, i] {
                order.push_back(i);
                threads.push_back(std::this_thread::get_id());
            });
        }
    }  // the destructor lets everything queued run before it returns
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    for (auto id : threads) EXPECT_EQ(id, threads.front());
    EXPECT_NE(threads.front(), std::this_thread::get_id());
    // Linux thread names hold 15 characters plus the terminator, so the 25-character name reads
    // back truncated.
    EXPECT_EQ(name.get_future().get(), "brelm.read-serv");
}

TEST(SerialQueueTest, DestroyedFromItsOwnThreadFinishesItsWork) {
    auto queue = std::make_unique<SerialQueue>("self-destroying");
    // The promises travel inside the closures: the detached thread may outlive this test's frame.
    auto destroyed = std::make_shared<std::promise<void>>();
    auto laterWorkRan = std::make_shared<std::promise<void>>();
    std::future<void> destroyedDone = destroyed->get_future();
    std::future<void> laterDone = laterWorkRan->get_future();
    std::atomic<bool> gate{false};
    // The spin on gate keeps this closure waiting until the second closure is queued. That second
    // closure must still run after reset destroys the queue from its own thread.
    queue->async([&queue, &gate, destroyed] {
        while (!gate.load()) std::this_thread::yield();
        queue.reset();  // on the queue's own thread: must neither join itself nor crash
        destroyed->set_value();
    });
    queue->async([laterWorkRan] { laterWorkRan->set_value(); });
    gate = true;
    EXPECT_EQ(destroyedDone.wait_for(testing::patience), std::future_status::ready);
    EXPECT_EQ(laterDone.wait_for(testing::patience), std::future_status::ready);
}

}  // namespace
}  // namespace brelm
