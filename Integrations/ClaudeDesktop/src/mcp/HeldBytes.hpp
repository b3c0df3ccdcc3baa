#pragma once

// What a JSON value costs in memory beyond its own object: the heap blocks
// that its strings, arrays and objects own, as the allocator hands them out.
// A parsed message holds many times the bytes of its text (a small number is
// one byte of text and a whole value in memory), so what waits is counted by
// this and not by its text.

#include <cstddef>

#include "brelm/JSON.hpp"

namespace brelm::mcp {

std::size_t heldBytes(const JSON& value);

}  // namespace brelm::mcp
