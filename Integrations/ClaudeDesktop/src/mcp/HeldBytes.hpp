#pragma once

// What a JSON value costs in memory beyond its own object: the heap blocks
// that its strings, arrays and objects own, as the allocator hands them out.
// A parsed message holds many times the bytes of its text (a small number is
// one byte of text and a whole value in memory), so what waits is counted by
// this and not by its text.

#include <cstddef>
#include <string>

#include "brelm/JSON.hpp"

namespace brelm::mcp {

// What the allocator takes for one request of `bytes`.
std::size_t heldBlockBytes(std::size_t bytes);

std::size_t heldBytes(const std::string& text);
std::size_t heldBytes(const JSON& value);

}  // namespace brelm::mcp
