#pragma once

// The bridge's JSON value: every parameter and every answer travels as one.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace brelm {

class JSON;

// Keys are held as received; the map's byte order is the order of sorted
// output. Two keys that are canonically equivalent but spelled differently
// are refused by the reader as duplicates.
using JSONObject = std::map<std::string, JSON, std::less<>>;
using JSONArray = std::vector<JSON>;

// The input is not one well-formed JSON text, or cannot be represented.
struct JSONReadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The value cannot be written as text that the reader takes back: a NaN or an
// infinite number, text that is not well-formed UTF-8, or two keys of one
// object that are canonically equivalent.
struct JSONWriteError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct JSONWriteOptions {
    bool sortedKeys = false;
    // The default writer escapes '/' as "\/"; MCP responses are written without.
    bool escapeSlashes = true;
};

class JSON {
public:
    enum class Kind { string, number, boolean, object, array, null };

    // Nesting deeper than this is refused by the reader, so no input can
    // exhaust the stack of the recursive writer, comparison or destructor.
    static constexpr std::size_t maxReadDepth = 512;

    JSON() noexcept : value_(nullptr) {}
    JSON(std::nullptr_t) noexcept : value_(nullptr) {}
    JSON(std::string text) : value_(std::move(text)) {}
    JSON(std::string_view text) : value_(std::string(text)) {}
    JSON(const char* text) : value_(std::string(text)) {}
    JSON(bool flag) noexcept : value_(flag) {}
    template <class Number,
              std::enable_if_t<std::is_arithmetic_v<Number> && !std::is_same_v<Number, bool>, int> = 0>
    JSON(Number number) noexcept : value_(static_cast<double>(number)) {}
    JSON(JSONObject members) : value_(std::move(members)) {}
    JSON(JSONArray elements) : value_(std::move(elements)) {}

    Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
    bool isNull() const noexcept { return kind() == Kind::null; }

    // Each accessor gives the payload when the value is of that case, and
    // nothing otherwise; nothing converts between cases.
    const std::string* string() const noexcept { return std::get_if<std::string>(&value_); }
    std::optional<double> number() const noexcept;
    std::optional<bool> boolean() const noexcept;
    const JSONObject* object() const noexcept { return std::get_if<JSONObject>(&value_); }
    const JSONArray* array() const noexcept { return std::get_if<JSONArray>(&value_); }
    JSONObject* object() noexcept { return std::get_if<JSONObject>(&value_); }
    JSONArray* array() noexcept { return std::get_if<JSONArray>(&value_); }

    // Reads exactly one JSON text (RFC 8259, UTF-8 checked, nothing after it).
    // Every number becomes a double. Throws JSONReadError.
    static JSON parse(std::string_view text);

    // Compact JSON text; negative zero is written 0. Throws JSONWriteError.
    std::string write(JSONWriteOptions options = {}) const;
    // Appends the compact JSON text to `out`.
    void writeTo(std::string& out, JSONWriteOptions options = {}) const;

    // Compact JSON bytes with the keys of every object sorted (slashes escaped).
    std::string data() const { return write({.sortedKeys = true, .escapeSlashes = true}); }

    // Strings and keys compare by canonical equivalence, numbers by IEEE 754
    // (NaN equals nothing, 0 equals -0), objects regardless of member order;
    // values of different cases are never equal.
    friend bool operator==(const JSON& a, const JSON& b);

private:
    std::variant<std::string, double, bool, JSONObject, JSONArray, std::nullptr_t> value_;
};

// Writes one string as a JSON string literal (quotes included) to `out`.
// Throws JSONWriteError, leaving `out` as it was, for ill-formed UTF-8.
void writeJSONString(std::string& out, std::string_view text, bool escapeSlashes = true);

}  // namespace brelm
