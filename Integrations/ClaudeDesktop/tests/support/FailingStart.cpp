// brelm-claude with one allocation of its main thread failing: the one
// numbered BRELM_FAILING_ALLOCATION (from 1), counting operator new and ICU's
// allocations alike from the start of main. It exits with status 3 when its
// main thread made fewer allocations, so that a test knows when it has tried
// every allocation of the extension's start.

#include <unicode/uclean.h>

#include <cstdlib>

#include "BrelmClaudeMCP.hpp"
#include "support/FailingAllocation.hpp"

namespace {

namespace FailingAllocation = brelm::testing::FailingAllocation;

constexpr int notReached = 3;

void* allocate(const void*, std::size_t bytes) { return FailingAllocation::nextFails() ? nullptr : std::malloc(bytes); }
void* reallocate(const void*, void* block, std::size_t bytes) {
    return FailingAllocation::nextFails() ? nullptr : std::realloc(block, bytes);
}
void release(const void*, void* block) { std::free(block); }

}  // namespace

// ICU keeps what it had made when one of its allocations fails partway through loading its data.
extern "C" const char* __lsan_default_suppressions() { return "leak:libicuuc.so\n"; }

int main() {
    // Before ICU's first use, which is the only time ICU takes them.
    UErrorCode status = U_ZERO_ERROR;
    u_setMemoryFunctions(nullptr, allocate, reallocate, release, &status);
    if (U_FAILURE(status)) return 4;

    const char* failing = std::getenv("BRELM_FAILING_ALLOCATION");
    FailingAllocation::failFrom(failing != nullptr ? std::strtoul(failing, nullptr, 10) : 0);
    const int exitStatus = brelm::BrelmClaudeMCP::main();
    return FailingAllocation::failed() ? exitStatus : notReached;
}
