/*
 * Keeps the count of bytes held under one mutex, and wakes every waiter whenever room comes back.
 * forLine and forAnswer wait on the condition and then count their bytes. The Holding they return
 * gives the bytes back when it is destroyed or moved over.
 */
#include "mcp/MemoryBudget.hpp"

#include <algorithm>
#include <utility>

namespace brelm::mcp {

MemoryBudget::MemoryBudget(std::size_t maxBytes, std::size_t answerRoomBytes)
    : maxBytes_(maxBytes), answerRoomBytes_(std::min(answerRoomBytes, maxBytes)) {}

MemoryBudget::Holding MemoryBudget::forLine(std::size_t bytes) {
    std::unique_lock lock(mutex_);
    // With the default limits (80 MiB in all, 16 MiB of answer room), a line waits while it would
    // bring held_ past 64 MiB. When nothing is held, a line of any size goes.
    roomLeft_.wait(lock, [&] { return held_ == 0 || held_ + bytes <= maxBytes_ - answerRoomBytes_; });
    held_ += bytes;
    return Holding(this, bytes, false);
}

MemoryBudget::Holding MemoryBudget::forAnswer(std::size_t bytes) {
    std::unique_lock lock(mutex_);
    // When no other answer is alive, an answer goes even past maxBytes_, so one answer can always
    // start.
    roomLeft_.wait(lock, [&] { return answers_ == 0 || held_ + bytes <= maxBytes_; });
    held_ += bytes;
    ++answers_;
    return Holding(this, bytes, true);
}

std::size_t MemoryBudget::heldBytes() const {
    std::lock_guard lock(mutex_);
    return held_;
}

void MemoryBudget::release(std::size_t bytes, bool answer) noexcept {
    {
        std::lock_guard lock(mutex_);
        held_ -= bytes;
        if (answer) --answers_;
    }
    // A line and several answers may wait, each for room of its own size.
    roomLeft_.notify_all();
}

void MemoryBudget::resize(std::size_t from, std::size_t to) noexcept {
    {
        std::lock_guard lock(mutex_);
        held_ = held_ - from + to;
    }
    // Growing frees no room, so only shrinking wakes the waiters.
    if (to < from) roomLeft_.notify_all();
}

MemoryBudget::Holding::Holding(Holding&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)), answer_(other.answer_) {}

MemoryBudget::Holding& MemoryBudget::Holding::operator=(Holding&& other) noexcept {
    if (this != &other) {
        letGo();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
        answer_ = other.answer_;
    }
    return *this;
}

MemoryBudget::Holding::~Holding() { letGo(); }

void MemoryBudget::Holding::resize(std::size_t bytes) noexcept {
    if (budget_ != nullptr) budget_->resize(bytes_, bytes);
    bytes_ = bytes;
}

void MemoryBudget::Holding::letGo() noexcept {
    if (budget_ != nullptr) budget_->release(bytes_, answer_);
    // Clearing budget_ makes later calls to letGo or resize release nothing more.
    budget_ = nullptr;
    bytes_ = 0;
}

}  // namespace brelm::mcp
