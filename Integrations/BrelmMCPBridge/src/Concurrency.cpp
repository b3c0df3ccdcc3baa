#include "brelm/Concurrency.hpp"

#include <pthread.h>

#include <chrono>
#include <deque>
#include <utility>

namespace brelm {

namespace {

// Linux keeps at most 15 bytes of a thread's name; cut at a character boundary.
constexpr std::size_t maxThreadNameBytes = 15;

std::string threadName(const std::string& label) {
    if (label.size() <= maxThreadNameBytes) return label;
    std::size_t end = maxThreadNameBytes;
    while (end > 0 && (static_cast<unsigned char>(label[end]) & 0xC0) == 0x80) --end;
    return label.substr(0, end);
}

// Marks the calling thread as the loop's runner for as long as it serves the loop.
class RunnerScope {
public:
    RunnerScope(std::mutex& mutex, std::thread::id& runner) : mutex_(mutex), runner_(runner) {
        std::lock_guard lock(mutex_);
        previous_ = std::exchange(runner_, std::this_thread::get_id());
    }
    ~RunnerScope() {
        std::lock_guard lock(mutex_);
        runner_ = previous_;
    }
    RunnerScope(const RunnerScope&) = delete;
    RunnerScope& operator=(const RunnerScope&) = delete;

private:
    std::mutex& mutex_;
    std::thread::id& runner_;
    std::thread::id previous_;
};

// The executor's default: the closure waits here, and posting it is left to sending.
class PostWhenSent final : public PreparedPost {
public:
    PostWhenSent(Executor& executor, std::function<void()> work) : executor_(executor), work_(std::move(work)) {}
    void send() noexcept override {
        try {
            executor_.post(std::move(work_));
        } catch (...) {
            // Dropped, as documented: the sender has nobody to tell.
        }
    }

private:
    Executor& executor_;
    std::function<void()> work_;
};

}  // namespace

std::unique_ptr<PreparedPost> Executor::prepare(std::function<void()> work) {
    return std::make_unique<PostWhenSent>(*this, std::move(work));
}

// Holds its closure in a queue entry of its own, which sending moves into the loop's queue.
class RunLoop::Prepared final : public PreparedPost {
public:
    Prepared(RunLoop& loop, std::function<void()> work) : loop_(loop) { entry_.push_back(std::move(work)); }
    void send() noexcept override { loop_.enqueue(entry_); }

private:
    RunLoop& loop_;
    Queue entry_;
};

void RunLoop::post(std::function<void()> work) {
    Queue entry;
    entry.push_back(std::move(work));
    enqueue(entry);
}

std::unique_ptr<PreparedPost> RunLoop::prepare(std::function<void()> work) {
    return std::make_unique<Prepared>(*this, std::move(work));
}

void RunLoop::enqueue(Queue& entries) noexcept {
    {
        std::lock_guard lock(mutex_);
        queue_.splice(queue_.end(), entries);
    }
    wake_.notify_all();
}

void RunLoop::run() {
    RunnerScope runner(mutex_, runner_);
    while (true) {
        std::function<void()> work;
        Queue dropped;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
            if (stopped_) {
                // A later run() starts afresh; the dropped closures die outside the lock,
                // since their captures may post on destruction.
                stopped_ = false;
                dropped.swap(queue_);
                lock.unlock();
                return;
            }
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        work();
    }
}

void RunLoop::drain() {
    RunnerScope runner(mutex_, runner_);
    std::size_t pending = 0;
    {
        std::lock_guard lock(mutex_);
        pending = queue_.size();
    }
    // Only what was queued on entry: closures that post again run on the next drain.
    for (; pending > 0; --pending) {
        std::function<void()> work;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) return;
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        work();
    }
}

bool RunLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    RunnerScope runner(mutex_, runner_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        std::function<void()> work;
        {
            std::unique_lock lock(mutex_);
            if (!wake_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) return done();
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        work();
    }
    return true;
}

void RunLoop::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    wake_.notify_all();
}

bool RunLoop::isRunningThread() const {
    std::lock_guard lock(mutex_);
    return runner_ == std::this_thread::get_id();
}

// Shared by the queue object and its thread, so that a queue destroyed from
// its own thread leaves the thread a state to finish with.
struct SerialQueue::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    bool closing = false;
};

namespace {

// The thread's whole life: it holds its own reference to the state and never
// touches the SerialQueue object, which may be gone before it ends.
template <class State>
void serve(std::shared_ptr<State> state, std::string name) {
    ::pthread_setname_np(::pthread_self(), name.c_str());
    while (true) {
        std::function<void()> work;
        {
            std::unique_lock lock(state->mutex);
            state->wake.wait(lock, [&] { return state->closing || !state->queue.empty(); });
            if (state->queue.empty()) return;  // closing, and everything queued has run
            work = std::move(state->queue.front());
            state->queue.pop_front();
        }
        work();
    }
}

}  // namespace

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)),
      state_(std::make_shared<State>()),
      thread_(serve<State>, state_, threadName(label_)) {}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->closing = true;
    }
    state_->wake.notify_all();
    if (thread_.get_id() == std::this_thread::get_id()) {
        // Joining itself would deadlock: the thread ends on its own once its queue is empty.
        thread_.detach();
    } else {
        thread_.join();
    }
}

void SerialQueue::async(std::function<void()> work) {
    {
        std::lock_guard lock(state_->mutex);
        state_->queue.push_back(std::move(work));
    }
    state_->wake.notify_one();
}

}  // namespace brelm
