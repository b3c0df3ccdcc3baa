// Writing a JSON value as compact JSON text.
//
// The writer serialises whole answers and library views for hashing, so it
// appends straight into one string: no temporaries per value, numbers are
// formatted in a stack buffer and strings are copied in unescaped runs.

#include "brelm/JSON.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <unordered_set>

#include <unicode/utf8.h>

#include "brelm/Text.hpp"

namespace brelm {
namespace {

// Every integral double up to this magnitude is an exact integer and is
// written as one; larger ones take the shortest round-trip form.
constexpr double maxPlainInteger = 9007199254740992.0;  // 2^53

// Marks the first byte of a multi-byte UTF-8 sequence, which is written as it is
// once the whole sequence is found well-formed.
constexpr char sequenceStart = '*';

// For each byte: 0 when it is written as it is, `sequenceStart` for a byte
// above ASCII, otherwise the letter after the backslash ('u' for the \u00XX form).
constexpr std::array<char, 256> escapeTable = [] {
    std::array<char, 256> table{};
    for (int byte = 0; byte < 0x20; ++byte) table[byte] = 'u';
    for (int byte = 0x80; byte < 0x100; ++byte) table[byte] = sequenceStart;
    table['\b'] = 'b';
    table['\f'] = 'f';
    table['\n'] = 'n';
    table['\r'] = 'r';
    table['\t'] = 't';
    table['"'] = '"';
    table['\\'] = '\\';
    table['/'] = '/';
    return table;
}();

// The position of the first of the eight bytes at `bytes` that needs an
// escape or starts a multi-byte sequence, or 8 when none does, found for all
// eight at once: most text is plain, so long runs are skipped eight bytes at a time.
unsigned firstEscapeIn8(const char* bytes, bool escapeSlashes) {
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highBits = 0x8080808080808080;
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    // Sets the high bit of each byte of `v` below `limit` (at most 0x80). A
    // borrow only reaches upwards, so bytes above a set one may be set in
    // error, but the lowest set byte is always right.
    const auto anyBelow = [&](std::uint64_t v, std::uint64_t limit) { return (v - ones * limit) & ~v & highBits; };
    std::uint64_t found = (word & highBits) | anyBelow(word, 0x20) | anyBelow(word ^ (ones * '"'), 1) |
                          anyBelow(word ^ (ones * '\\'), 1);
    if (escapeSlashes) found |= anyBelow(word ^ (ones * '/'), 1);
    if (found == 0) return 8;
    if constexpr (std::endian::native == std::endian::little) return static_cast<unsigned>(std::countr_zero(found)) / 8;
    return static_cast<unsigned>(std::countl_zero(found)) / 8;
}

// The length of the well-formed UTF-8 sequence that starts at `at` with a byte
// above ASCII, or 0 when it is ill-formed (a stray or missing continuation byte,
// an overlong form, a surrogate, beyond U+10FFFF), which the reader refuses.
// Kept out of line: the decoding is long, and inlined it would crowd the
// plain-text path of the string writer.
[[gnu::noinline]] std::size_t sequenceLength(const char* at, const char* end) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(at);
    const auto available = static_cast<std::int32_t>(std::min<std::ptrdiff_t>(end - at, 4));
    std::int32_t length = 0;
    UChar32 codePoint = 0;
    U8_NEXT(bytes, length, available, codePoint);
    return codePoint < 0 ? 0 : static_cast<std::size_t>(length);
}

void appendEscape(std::string& out, unsigned char byte, char code) {
    constexpr char hexDigits[] = "0123456789abcdef";
    if (code == 'u') {
        const char escaped[] = {'\\', 'u', '0', '0', hexDigits[byte >> 4], hexDigits[byte & 0xF]};
        out.append(escaped, sizeof escaped);
    } else {
        const char escaped[] = {'\\', code};
        out.append(escaped, sizeof escaped);
    }
}

void writeNumber(std::string& out, double number) {
    if (!std::isfinite(number)) throw JSONWriteError("JSON cannot hold a NaN or an infinite number");
    // Long enough for the longest shortest-form double ("-2.2250738585072014e-308").
    char buffer[32];
    std::to_chars_result written{};
    if (std::fabs(number) <= maxPlainInteger && std::trunc(number) == number) {
        // Negative zero goes out as 0: the reader takes "-0" for the integer 0, so
        // writing it would let a second round change the text.
        written = std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(number));
    } else {
        written = std::to_chars(buffer, buffer + sizeof buffer, number);
    }
    out.append(buffer, static_cast<std::size_t>(written.ptr - buffer));
}

// Appends `text` as a JSON string literal. Returns false, with `out` partly
// written, when `text` is not well-formed UTF-8; notes in `aboveASCII` whether
// it holds a character beyond ASCII. Every string of every answer passes here,
// so the string's own small steps are inlined into it.
[[gnu::flatten]] bool appendString(std::string& out, std::string_view text, bool escapeSlashes, bool& aboveASCII) {
    out.push_back('"');
    const char* run = text.data();
    const char* const end = text.data() + text.size();
    for (const char* at = run;;) {
        // The next byte that needs an escape or starts a multi-byte sequence, or the end.
        while (end - at >= 8) {
            const unsigned clean = firstEscapeIn8(at, escapeSlashes);
            at += clean;
            if (clean < 8) break;
        }
        if (end - at < 8) {
            while (at != end) {
                const auto byte = static_cast<unsigned char>(*at);
                if (escapeTable[byte] != 0 && (byte != '/' || escapeSlashes)) break;
                ++at;
            }
        }
        if (at == end) break;
        const auto byte = static_cast<unsigned char>(*at);
        if (escapeTable[byte] == sequenceStart) {
            // Written with the run around it. Two-byte sequences (accented Latin,
            // Greek, Cyrillic, ...) are checked here directly.
            const bool twoBytes = byte >= 0xC2 && byte <= 0xDF && end - at >= 2 &&
                                  (static_cast<unsigned char>(at[1]) & 0xC0) == 0x80;
            const std::size_t length = twoBytes ? 2 : sequenceLength(at, end);
            if (length == 0) return false;
            aboveASCII = true;
            at += length;
            continue;
        }
        out.append(run, static_cast<std::size_t>(at - run));
        appendEscape(out, byte, escapeTable[byte]);
        run = ++at;
    }
    out.append(run, static_cast<std::size_t>(end - run));
    out.push_back('"');
    return true;
}

[[noreturn]] void refuseIllFormedText() {
    throw JSONWriteError("JSON text must be well-formed UTF-8");
}

// Two keys that are different bytes but canonically equivalent text would read
// back as one key written twice, which the reader refuses. Only objects with a
// key beyond ASCII need the check: distinct ASCII keys are never equivalent.
void refuseEquivalentKeys(const JSONObject& members) {
    std::unordered_set<std::string> canonicalKeys;
    for (const auto& [key, member] : members) {
        if (!canonicalKeys.insert(text::nfc(key)).second)
            throw JSONWriteError("two keys of a JSON object are the same text");
    }
}

void writeValue(std::string& out, const JSON& value, const JSONWriteOptions& options) {
    switch (value.kind()) {
    case JSON::Kind::string: {
        bool aboveASCII = false;
        if (!appendString(out, *value.string(), options.escapeSlashes, aboveASCII)) refuseIllFormedText();
        return;
    }
    case JSON::Kind::number:
        writeNumber(out, *value.number());
        return;
    case JSON::Kind::boolean:
        out.append(*value.boolean() ? "true" : "false");
        return;
    case JSON::Kind::object: {
        // The map keeps its keys in byte order, which is the sorted order
        // `sortedKeys` asks for; unsorted output may take any order, so both
        // are written alike.
        out.push_back('{');
        bool first = true;
        bool keyAboveASCII = false;
        for (const auto& [key, member] : *value.object()) {
            if (!first) out.push_back(',');
            first = false;
            if (!appendString(out, key, options.escapeSlashes, keyAboveASCII)) refuseIllFormedText();
            out.push_back(':');
            writeValue(out, member, options);
        }
        out.push_back('}');
        if (keyAboveASCII) refuseEquivalentKeys(*value.object());
        return;
    }
    case JSON::Kind::array: {
        out.push_back('[');
        bool first = true;
        for (const JSON& element : *value.array()) {
            if (!first) out.push_back(',');
            first = false;
            writeValue(out, element, options);
        }
        out.push_back(']');
        return;
    }
    case JSON::Kind::null:
        out.append("null");
        return;
    }
}

}  // namespace

void writeJSONString(std::string& out, std::string_view text, bool escapeSlashes) {
    const std::size_t before = out.size();
    bool aboveASCII = false;
    if (!appendString(out, text, escapeSlashes, aboveASCII)) {
        out.resize(before);
        refuseIllFormedText();
    }
}

void JSON::writeTo(std::string& out, JSONWriteOptions options) const {
    // A value that cannot be written leaves `out` as it was.
    const std::size_t before = out.size();
    try {
        writeValue(out, *this, options);
    } catch (...) {
        out.resize(before);
        throw;
    }
}

std::string JSON::write(JSONWriteOptions options) const {
    std::string out;
    writeValue(out, *this, options);
    return out;
}

}  // namespace brelm
