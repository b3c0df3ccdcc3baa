#pragma once

// The small threading toolkit of the bridge: the host's main executor, a run
// loop that serves as one, and named serial queues.

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

namespace brelm {

// Where the host runs its main-thread work. `post` may be called from any
// thread; closures run one at a time, in order.
class Executor {
public:
    virtual ~Executor() = default;
    virtual void post(std::function<void()> work) = 0;
};

// A main executor of our own: `run()` executes posted closures on the calling
// thread until `stop()`.
class RunLoop final : public Executor {
public:
    void post(std::function<void()> work) override;
    // Runs closures until stop() is called; closures posted before stop() and
    // not yet run are dropped.
    void run();
    // Runs what is queued now and returns; for tests that drive the loop.
    void drain();
    // Runs closures until `done()` is true (checked after each closure) or
    // `timeout` passes; returns done().
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    void stop();
    bool isRunningThread() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopped_ = false;
    std::thread::id runner_;
};

// One thread running closures in submission order. Closures still queued when
// the queue is destroyed run first; a queue destroyed from its own thread
// lets that thread finish on its own.
class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(std::function<void()> work);
    const std::string& label() const noexcept { return label_; }

private:
    struct State;
    std::string label_;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// Runs `work` on `executor` and waits for it from another thread; its result
// or exception comes back to the caller. Never call it on the executor's own
// thread.
template <class Work>
auto runOn(Executor& executor, Work&& work) -> std::invoke_result_t<Work&> {
    using Result = std::invoke_result_t<Work&>;
    auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<Work>(work));
    auto future = task->get_future();
    executor.post([task] { (*task)(); });
    return future.get();
}

}  // namespace brelm
