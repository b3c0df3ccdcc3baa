#pragma once

// What every harness needs: a property check that libFuzzer reports as a
// finding, and the input as text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace brelm::fuzz {

// A broken property is a finding: say which one and abort, so that libFuzzer
// keeps the input as a crash file.
inline void check(bool holds, const char* property) {
    if (holds) return;
    std::fprintf(stderr, "property broken: %s\n", property);
    std::abort();
}

inline std::string_view textOf(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace brelm::fuzz
