/*
 * Replaces the global operator new and delete of the whole executable with versions that count
 * each allocation of the calling thread. A thread's counters set by failFrom decide which
 * allocations fail.
 */
#include "support/FailingAllocation.hpp"

#include <cstdlib>
#include <new>

namespace brelm::testing::FailingAllocation {

namespace {

// Thread-local, so only the thread that armed the failures sees any.
thread_local std::size_t allocations = 0;
thread_local std::size_t firstFailing = 0;
thread_local std::size_t failingRun = 0;
thread_local bool anyFailed = false;

}  // namespace

void failFrom(std::size_t first, std::size_t run) {
    allocations = 0;
    firstFailing = first;
    failingRun = run;
    anyFailed = false;
}

void stopFailing() noexcept { firstFailing = 0; }

bool nextFails() noexcept {
    ++allocations;
    // With first 3 and run 2, allocations 3 and 4 fail and all others succeed; a first of 0 fails
    // none.
    const bool fails = firstFailing != 0 && allocations >= firstFailing && allocations < firstFailing + failingRun;
    anyFailed = anyFailed || fails;
    return fails;
}

std::size_t count() noexcept { return allocations; }

bool failed() noexcept { return anyFailed; }

}  // namespace brelm::testing::FailingAllocation

namespace {

void* allocate(std::size_t bytes) {
    if (brelm::testing::FailingAllocation::nextFails()) throw std::bad_alloc();
    // A zero-byte request asks malloc for 1 byte, so new still returns a usable pointer.
    if (void* block = std::malloc(bytes == 0 ? 1 : bytes)) return block;
    throw std::bad_alloc();
}

void* allocateOrNull(std::size_t bytes) noexcept {
    try {
        return allocate(bytes);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

// The compiler cannot tell that these belong together once it has inlined them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t bytes) { return allocate(bytes); }
void* operator new[](std::size_t bytes) { return allocate(bytes); }
// The nothrow forms turn the same failures into a null result.
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept { return allocateOrNull(bytes); }
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept { return allocateOrNull(bytes); }
// Every delete form frees with std::free, matching the malloc in allocate.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
