#include "mcp/HeldBytes.hpp"

#include <algorithm>
#include <string>

namespace brelm::mcp {

namespace {

// A tree node of a map carries its colour and three links before its member.
constexpr std::size_t mapNodeLinks = 4 * sizeof(void*);

}  // namespace

// As glibc does on 64 bits: a header word, and the whole rounded up to 16 bytes, 32 at least.
std::size_t heldBlockBytes(std::size_t bytes) {
    constexpr std::size_t header = 8, alignment = 16, smallest = 32;
    return bytes == 0 ? 0 : std::max(smallest, (bytes + header + alignment - 1) / alignment * alignment);
}

std::size_t heldBytes(const std::string& text) {
    // A short text lives inside the string object itself.
    return text.capacity() > std::string().capacity() ? heldBlockBytes(text.capacity() + 1) : 0;
}

std::size_t heldBytes(const JSON& value) {
    if (const std::string* text = value.string()) return heldBytes(*text);
    if (const JSONArray* elements = value.array()) {
        std::size_t bytes = heldBlockBytes(elements->capacity() * sizeof(JSON));
        for (const JSON& element : *elements) bytes += heldBytes(element);
        return bytes;
    }
    if (const JSONObject* members = value.object()) {
        std::size_t bytes = members->size() * heldBlockBytes(mapNodeLinks + sizeof(JSONObject::value_type));
        for (const auto& [key, member] : *members) bytes += heldBytes(key) + heldBytes(member);
        return bytes;
    }
    return 0;  // numbers, booleans and null hold nothing outside the value
}

}  // namespace brelm::mcp
