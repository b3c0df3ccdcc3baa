#pragma once

// Size bounds of the files of a library folder. A file above its bound is
// treated as unreadable rather than read into memory; tests pass smaller ones.

#include <cstddef>

namespace brelm::host {

struct LibraryLimits {
    std::size_t maxLibraryBytes = 64 * 1024 * 1024;  // library.json
    std::size_t maxMetadataBytes = 1024 * 1024;      // metadata.json of one recording
    std::size_t maxTextBytes = 16 * 1024 * 1024;     // summary, transcript or notes
};

}  // namespace brelm::host
