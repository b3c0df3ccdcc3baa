#pragma once

// First-in first-out lanes between one producer that waits for room and
// consumers that wait for work on one lane each, bounded in the items waiting
// on each lane (the bytes they hold are the MemoryBudget's). The room for the
// items is made up front, so that a push never allocates: a producer that
// runs out of memory loses nothing it has already read.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace brelm::mcp {

template <class Item>
class BoundedQueue {
public:
    BoundedQueue(std::size_t lanes, std::size_t maxItemsPerLane) : lanes_(lanes) {
        for (Lane& lane : lanes_) lane.slots.resize(maxItemsPerLane);
    }

    // Waits while `lane` is full. An item pushed after close() is dropped.
    void push(std::size_t lane, Item item) {
        std::unique_lock lock(mutex_);
        Lane& into = lanes_.at(lane);
        roomLeft_.wait(lock, [&] { return closed_ || into.count < into.slots.size(); });
        if (closed_) return;
        into.slots[(into.first + into.count) % into.slots.size()].emplace(std::move(item));
        ++into.count;
        into.itemAdded.notify_one();
    }

    // The oldest item of `lane`; waits while that lane is empty and the queue open. Nothing once
    // the queue is closed and the lane empty.
    std::optional<Item> pop(std::size_t lane) {
        std::unique_lock lock(mutex_);
        Lane& from = lanes_.at(lane);
        from.itemAdded.wait(lock, [&] { return from.count > 0 || closed_; });
        if (from.count == 0) return std::nullopt;
        std::optional<Item> item = std::move(from.slots[from.first]);
        from.slots[from.first].reset();
        from.first = (from.first + 1) % from.slots.size();
        --from.count;
        roomLeft_.notify_one();
        return item;
    }

    // No more items come; those queued are still handed out.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (Lane& lane : lanes_) lane.itemAdded.notify_all();
        roomLeft_.notify_all();
    }

private:
    // A ring of slots: `count` items from `first` on.
    struct Lane {
        std::vector<std::optional<Item>> slots;
        std::size_t first = 0;
        std::size_t count = 0;
        std::condition_variable itemAdded;
    };

    std::mutex mutex_;
    std::condition_variable roomLeft_;
    std::vector<Lane> lanes_;
    bool closed_ = false;
};

}  // namespace brelm::mcp
