#pragma once

// How the bridge takes the status that an ICU call leaves behind.

#include <unicode/utypes.h>

#include <new>
#include <stdexcept>
#include <string>

namespace brelm {

// ICU only fails on the bridge's calls when its own data is missing or memory
// runs out; neither is something a caller could handle as a result. Memory
// that ICU could not have is reported as any allocation failure is, so that
// callers that survive running out of memory survive it inside ICU too.
inline void checkICU(UErrorCode status, const char* what) {
    if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
    if (U_FAILURE(status)) throw std::runtime_error(std::string(what) + ": " + u_errorName(status));
}

}  // namespace brelm
