#include "mcp/HeldBytes.hpp"

#include <string>

namespace brelm::mcp {

namespace {

// The allocator's bookkeeping and rounding per block, on a 64-bit glibc.
constexpr std::size_t blockOverhead = 16;
// A tree node of a map carries its colour and three links before its member.
constexpr std::size_t mapNodeLinks = 4 * sizeof(void*);

std::size_t block(std::size_t bytes) { return bytes == 0 ? 0 : bytes + blockOverhead; }

std::size_t heldBytes(const std::string& text) {
    // A short text lives inside the string object itself.
    return text.capacity() > std::string().capacity() ? block(text.capacity() + 1) : 0;
}

}  // namespace

std::size_t heldBytes(const JSON& value) {
    if (const std::string* text = value.string()) return heldBytes(*text);
    if (const JSONArray* elements = value.array()) {
        std::size_t bytes = block(elements->capacity() * sizeof(JSON));
        for (const JSON& element : *elements) bytes += heldBytes(element);
        return bytes;
    }
    if (const JSONObject* members = value.object()) {
        std::size_t bytes = members->size() * block(mapNodeLinks + sizeof(JSONObject::value_type));
        for (const auto& [key, member] : *members) bytes += heldBytes(key) + heldBytes(member);
        return bytes;
    }
    return 0;  // numbers, booleans and null hold nothing outside the value
}

}  // namespace brelm::mcp
