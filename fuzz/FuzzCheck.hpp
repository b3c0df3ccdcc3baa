#pragma once

// What every harness needs: a property check that libFuzzer reports as a
// finding, the input as text, and ICU's own word on whether text is UTF-8.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <unicode/utf8.h>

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

// Whether `text` is well-formed UTF-8, as ICU decodes it.
inline bool isValidUTF8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t offset = 0; offset < length;) {
        UChar32 c;
        U8_NEXT(bytes, offset, length, c);
        if (c < 0) return false;
    }
    return true;
}

}  // namespace brelm::fuzz
