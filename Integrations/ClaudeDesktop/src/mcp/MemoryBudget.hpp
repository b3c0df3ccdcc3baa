#pragma once

// One budget of bytes for everything that client input makes the server hold:
// the line being parsed, the parsed requests of the lines that wait or run,
// and what each worker holds while it answers. A holding counts from its
// reservation until it is let go (RAII), and travels with what it counts.
//
// Progress is always possible. A line is taken only while the room for one
// whole answer stays free beside everything held; an answer reserves all it
// may hold at once, before it starts, and never waits again. So when no
// answer is being made, what lines hold leaves room for one, and a worker
// that waits for room waits only on answers that are being made, each of
// which ends without waiting on the budget. A line or an answer larger than
// its room goes when nothing (for an answer: no other answer) is held.

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace brelm::mcp {

class MemoryBudget {
public:
    // `maxBytes` in all, of which lines leave `answerRoomBytes` free: no answer reserves more.
    MemoryBudget(std::size_t maxBytes, std::size_t answerRoomBytes);
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    class Holding {
    public:
        Holding() = default;  // holds nothing
        Holding(Holding&& other) noexcept;
        Holding& operator=(Holding&& other) noexcept;
        ~Holding();

        std::size_t bytes() const noexcept { return bytes_; }
        // What is held now that the holding is known: never waits, since it is held already.
        void resize(std::size_t bytes) noexcept;

    private:
        friend class MemoryBudget;
        Holding(MemoryBudget* budget, std::size_t bytes, bool answer) noexcept
            : budget_(budget), bytes_(bytes), answer_(answer) {}
        void letGo() noexcept;

        MemoryBudget* budget_ = nullptr;
        std::size_t bytes_ = 0;
        bool answer_ = false;
    };

    // Room for a line to be parsed: waits while `bytes` more would leave less than the room of
    // an answer free, unless nothing is held.
    Holding forLine(std::size_t bytes);
    // Room for an answer: waits while `bytes` more would pass the budget, unless no other answer
    // is being made.
    Holding forAnswer(std::size_t bytes);

    std::size_t heldBytes() const;

private:
    void release(std::size_t bytes, bool answer) noexcept;
    void resize(std::size_t from, std::size_t to) noexcept;

    const std::size_t maxBytes_;
    const std::size_t answerRoomBytes_;
    mutable std::mutex mutex_;
    std::condition_variable roomLeft_;
    std::size_t held_ = 0;
    std::size_t answers_ = 0;  // answer holdings alive
};

}  // namespace brelm::mcp
