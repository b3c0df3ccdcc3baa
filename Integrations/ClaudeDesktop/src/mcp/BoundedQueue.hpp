#pragma once

// A first-in first-out queue of bounded length between one producer that
// waits for room and consumers that wait for work.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace brelm::mcp {

template <class Item>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

    // Waits while the queue is full. An item pushed after close() is dropped.
    void push(Item item) {
        std::unique_lock lock(mutex_);
        roomLeft_.wait(lock, [&] { return items_.size() < capacity_ || closed_; });
        if (closed_) return;
        items_.push_back(std::move(item));
        itemAdded_.notify_one();
    }

    // The oldest item; waits while the queue is empty and open. Nothing once
    // it is closed and empty.
    std::optional<Item> pop() {
        std::unique_lock lock(mutex_);
        itemAdded_.wait(lock, [&] { return !items_.empty() || closed_; });
        if (items_.empty()) return std::nullopt;
        Item item = std::move(items_.front());
        items_.pop_front();
        roomLeft_.notify_one();
        return item;
    }

    // No more items come; those queued are still handed out.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        itemAdded_.notify_all();
        roomLeft_.notify_all();
    }

private:
    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable itemAdded_;
    std::condition_variable roomLeft_;
    std::deque<Item> items_;
    bool closed_ = false;
};

}  // namespace brelm::mcp
