#pragma once

// Text as the bridge compares, orders, measures and folds it: equality is
// canonical equivalence, order is by the code points of the NFC forms, lengths
// and slices count extended grapheme clusters. ASCII texts take a fast path.
// Every function throws std::bad_alloc when memory runs out, inside ICU too.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace brelm::text {

bool isASCII(std::string_view text) noexcept;

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(std::string_view text);

// The canonically composed (NFC) form. Invalid UTF-8 is replaced by U+FFFD.
std::string nfc(std::string_view text);

// Canonical equivalence: a precomposed letter equals the same letter written
// with a combining mark.
bool equal(std::string_view a, std::string_view b);

// Negative, zero or positive as `a` comes before, equals or follows `b` in the
// order of the Unicode scalar values of their NFC forms (byte order for ASCII).
int compare(std::string_view a, std::string_view b);
inline bool less(std::string_view a, std::string_view b) { return compare(a, b) < 0; }

// A hash consistent with `equal` (the hash of the NFC form).
std::size_t hash(std::string_view text);

struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return hash(text); }
};
struct Equal {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return equal(a, b); }
};
struct Less {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return less(a, b); }
};

// A set of texts under canonical equivalence.
using TextSet = std::unordered_set<std::string, Hash, Equal>;
template <class Value>
using TextMap = std::unordered_map<std::string, Value, Hash, Equal>;

// Number of user-perceived characters (extended grapheme clusters).
std::size_t graphemeCount(std::string_view text);

// The characters from cluster index `start` up to, not including, `end`
// (both clamped to the text's length).
std::string graphemeSlice(std::string_view text, std::size_t start, std::size_t end);

// Both ends stripped of the whitespace-and-newline set: general category Z,
// U+0009..U+000D and U+0085.
std::string trim(std::string_view text);

// Locale-independent Unicode lowercase mapping (the root locale).
std::string lowercase(std::string_view text);

// Full Unicode case folding (locale-independent), for case-insensitive matching.
std::string caseFold(std::string_view text);

// `text` as one line shows it, safe to write to a terminal: every control
// character, C0 (below U+0020), DEL and C1 (U+0080..U+009F), as \xNN for each
// of its bytes, so U+009B reads \xc2\x9b; so is every byte that is not part
// of well-formed UTF-8, which a terminal could take for a C1 control. Nothing
// can end the line or move a terminal's cursor; other text, UTF-8 included,
// is shown as it is.
std::string oneLine(std::string_view text);

}  // namespace brelm::text
