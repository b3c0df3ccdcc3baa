#pragma once

// Allocations that fail on demand, for tests of what runs out of memory. An
// executable that compiles FailingAllocation.cpp has its operator new replaced
// by one that counts the calling thread's allocations and fails those it was
// told to; other threads allocate as usual.

#include <cstddef>

namespace brelm::testing::FailingAllocation {

// From now on, counts this thread's allocations from 1 and fails `run` of
// them in a row, from the `first` on (none when `first` is 0).
void failFrom(std::size_t first, std::size_t run = 1);

// Fails no more allocations of this thread; the count goes on.
void stopFailing() noexcept;

// Counts one allocation of this thread: whether it is to fail. For allocators
// besides operator new (a library's own) that are to fail in the same count.
bool nextFails() noexcept;

// This thread's allocations since failFrom, and whether one of them failed.
std::size_t count() noexcept;
bool failed() noexcept;

// Runs `body` with its allocations counted and those numbered `first` to
// `first + run - 1` failing (none when `first` is 0), and no failure after it,
// also when it throws.
template <class Body>
auto failing(std::size_t first, std::size_t run, Body body) {
    struct Armed {
        Armed(std::size_t first, std::size_t run) { failFrom(first, run); }
        ~Armed() { stopFailing(); }
    } armed(first, run);
    return body();
}

}  // namespace brelm::testing::FailingAllocation
