#pragma once

// The small threading toolkit of the bridge: the host's main executor, a run
// loop that serves as one, and named serial queues.

#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

namespace brelm {

// A closure made ready to be posted later, by a thread that has no way to
// report a failure of its own: whatever posting takes is taken when it is
// prepared. Its executor must outlive it.
class PreparedPost {
public:
    virtual ~PreparedPost() = default;
    // Posts the closure; once. Never throws: an executor that could not take
    // everything up front and fails to post now drops the closure, as one
    // that no longer serves drops its work.
    virtual void send() noexcept = 0;
};

// Where the host runs its main-thread work. `post` may be called from any
// thread; closures run one at a time, in order.
class Executor {
public:
    virtual ~Executor() = default;
    virtual void post(std::function<void()> work) = 0;
    // Takes now what posting `work` later needs. This default only keeps the
    // closure and posts it when sent, which may still run out of memory; an
    // executor that can reserve its queue's entry up front overrides it.
    virtual std::unique_ptr<PreparedPost> prepare(std::function<void()> work);
};

// A main executor of our own: `run()` executes posted closures on the calling
// thread until `stop()`.
class RunLoop final : public Executor {
public:
    void post(std::function<void()> work) override;
    // Sending what this prepares allocates nothing: its queue entry is made here.
    std::unique_ptr<PreparedPost> prepare(std::function<void()> work) override;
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
    using Queue = std::list<std::function<void()>>;
    class Prepared;

    // Moves the closures of `entries` to the end of the queue; takes no memory.
    void enqueue(Queue& entries) noexcept;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    Queue queue_;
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
