// The JSON value's accessors and equality. Reading and writing live in
// JSONReader.cpp and JSONWriter.cpp.

#include "brelm/JSON.hpp"

#include "brelm/Text.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>

namespace brelm {
namespace {

// Members of one object under the canonical form of their keys. An object
// built in code may hold two spellings of one key, hence a multimap.
using CanonicalMembers = std::unordered_multimap<std::string, const JSON*>;

CanonicalMembers canonicalMembers(const JSONObject& object) {
    CanonicalMembers members(object.size());
    for (const auto& [key, value] : object) {
        members.emplace(text::isASCII(key) ? key : text::nfc(key), &value);
    }
    return members;
}

// Every member of `from` has an equal key with an equal value in `in`.
bool membersFound(const CanonicalMembers& from, const CanonicalMembers& in) {
    return std::all_of(from.begin(), from.end(), [&](const auto& member) {
        auto [first, last] = in.equal_range(member.first);
        return std::any_of(first, last, [&](const auto& candidate) { return *candidate.second == *member.second; });
    });
}

bool sameKeyBytes(const JSONObject& a, const JSONObject& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const auto& x, const auto& y) { return x.first == y.first; });
}

bool equalObjects(const JSONObject& a, const JSONObject& b) {
    if (a.size() != b.size()) return false;
    // Keys spelled byte for byte alike (the common case) pair up in map order.
    if (sameKeyBytes(a, b)) {
        return std::equal(a.begin(), a.end(), b.begin(),
                          [](const auto& x, const auto& y) { return x.second == y.second; });
    }
    const CanonicalMembers canonicalA = canonicalMembers(a);
    const CanonicalMembers canonicalB = canonicalMembers(b);
    return membersFound(canonicalA, canonicalB) && membersFound(canonicalB, canonicalA);
}

bool equalTexts(const std::string& a, const std::string& b) {
    return a == b || text::equal(a, b);
}

}  // namespace

std::optional<double> JSON::number() const noexcept {
    if (const double* number = std::get_if<double>(&value_)) return *number;
    return std::nullopt;
}

std::optional<bool> JSON::boolean() const noexcept {
    if (const bool* flag = std::get_if<bool>(&value_)) return *flag;
    return std::nullopt;
}

bool operator==(const JSON& a, const JSON& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
    case JSON::Kind::string:
        return equalTexts(*a.string(), *b.string());
    case JSON::Kind::number:
        return *a.number() == *b.number();
    case JSON::Kind::boolean:
        return *a.boolean() == *b.boolean();
    case JSON::Kind::object:
        return equalObjects(*a.object(), *b.object());
    case JSON::Kind::array:
        return std::equal(a.array()->begin(), a.array()->end(), b.array()->begin(), b.array()->end());
    case JSON::Kind::null:
        return true;
    }
    return false;
}

}  // namespace brelm
