#pragma once

// A first-in first-out queue between one producer that waits for room and
// consumers that wait for work, bounded twice: in items waiting, and in the
// bytes that items hold from their push until their consumer releases them.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace brelm::mcp {

template <class Item>
class BoundedQueue {
public:
    BoundedQueue(std::size_t maxItems, std::size_t maxHeldBytes) : maxItems_(maxItems), maxHeldBytes_(maxHeldBytes) {}

    // Waits while `maxItems` wait, or while `bytes` more would pass `maxHeldBytes` and anything is
    // held: an item larger than that bound goes on its own. An item pushed after close() is dropped.
    void push(Item item, std::size_t bytes) {
        std::unique_lock lock(mutex_);
        roomLeft_.wait(lock, [&] {
            return closed_ || (items_.size() < maxItems_ && (held_ == 0 || held_ + bytes <= maxHeldBytes_));
        });
        if (closed_) return;
        held_ += bytes;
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

    // A consumer is done with an item that was pushed with `bytes`.
    void release(std::size_t bytes) {
        std::lock_guard lock(mutex_);
        held_ -= bytes;
        roomLeft_.notify_one();
    }

    // No more items come; those queued are still handed out.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        itemAdded_.notify_all();
        roomLeft_.notify_all();
    }

private:
    const std::size_t maxItems_;
    const std::size_t maxHeldBytes_;
    std::mutex mutex_;
    std::condition_variable itemAdded_;
    std::condition_variable roomLeft_;
    std::deque<Item> items_;
    std::size_t held_ = 0;
    bool closed_ = false;
};

}  // namespace brelm::mcp
