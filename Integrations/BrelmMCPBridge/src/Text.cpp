#include "brelm/Text.hpp"

#include "ICUStatus.hpp"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

namespace brelm::text {

namespace {

icu::StringPiece piece(std::string_view text) {
    return icu::StringPiece(text.data(), static_cast<int32_t>(text.size()));
}

bool isWellFormedUTF8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        if (bytes[i] < 0x80) {
            // Runs of ASCII, eight bytes at a time.
            std::uint64_t word;
            if (length - i >= 8 && (std::memcpy(&word, bytes + i, sizeof word), (word & 0x8080808080808080) == 0))
                i += 8;
            else
                ++i;
            continue;
        }
        // Two-byte sequences (most letters of Latin, Greek, Cyrillic, ...) directly.
        if (bytes[i] >= 0xC2 && bytes[i] <= 0xDF && length - i >= 2 && (bytes[i + 1] & 0xC0) == 0x80) {
            i += 2;
            continue;
        }
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

// Every operation works on well-formed UTF-8 so that slices and outputs are
// well-formed too. Returns `text` itself when it is already valid, otherwise a
// copy in `storage` with each ill-formed sequence replaced by U+FFFD.
std::string_view wellFormed(std::string_view text, std::string& storage) {
    if (isASCII(text) || isWellFormedUTF8(text)) return text;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    storage.clear();
    storage.reserve(text.size() + 16);
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0)
            storage += "\xEF\xBF\xBD";
        else
            storage.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
    return storage;
}

// The NFC form of `text`: `text` itself when it is already composed, otherwise
// the composed form written into `storage`.
std::string_view nfcView(std::string_view text, std::string& storage) {
    if (isASCII(text)) return text;
    std::string scrubbed;
    const std::string_view valid = wellFormed(text, scrubbed);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    checkICU(status, "NFC normaliser");
    if (normalizer->isNormalizedUTF8(piece(valid), status) && U_SUCCESS(status)) {
        if (valid.data() == text.data()) return text;
        storage = std::move(scrubbed);
        return storage;
    }
    checkICU(status, "NFC check");
    storage.clear();
    icu::StringByteSink<std::string> sink(&storage, static_cast<int32_t>(valid.size()));
    normalizer->normalizeUTF8(0, piece(valid), sink, nullptr, status);
    checkICU(status, "NFC normalisation");
    return storage;
}

// How far past a character that may join its neighbours the cluster walk
// looks for the end of the stretch that it hands to ICU.
constexpr size_t clusterLookAhead = 256;

bool isASCIIByte(char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; }
bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The code point of well-formed UTF-8 that starts at `offset`; `next` is set past it.
UChar32 decodeAt(std::string_view text, size_t offset, size_t& next) {
    const auto lead = static_cast<unsigned char>(text[offset]);
    if (lead < 0x80) {
        next = offset + 1;
        return lead;
    }
    const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    UChar32 c = lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[offset + k]) & 0x3F);
    next = offset + length;
    return c;
}

bool hasOtherClusterBreak(UChar32 c) {
    return u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK) == U_GCB_OTHER &&
           !u_hasBinaryProperty(c, UCHAR_EXTENDED_PICTOGRAPHIC);
}

// Whether `c` is plain: no character break rule joins it to a neighbour that
// is plain too. Every rule that keeps two characters together has a mark, a
// joiner, a virama, a Hangul jamo, a prepended character, a regional indicator
// or a pictograph on one side of the pair, or is CR LF; so ASCII is plain (its
// controls break on both sides, CR LF aside) and so is every character of
// cluster break class Other that is not a pictograph.
//
// Two-byte characters (Latin, Greek, Cyrillic, Hebrew, Arabic, ...) are
// looked up in a table made once.
bool isPlainTwoByte(UChar32 c) {
    static const std::array<std::uint64_t, 0x800 / 64> table = [] {
        std::array<std::uint64_t, 0x800 / 64> bits{};
        for (UChar32 code = 0x80; code < 0x800; ++code) {
            if (hasOtherClusterBreak(code)) bits[static_cast<size_t>(code) >> 6] |= std::uint64_t{1} << (code & 63);
        }
        return bits;
    }();
    return (table[static_cast<size_t>(c) >> 6] >> (c & 63)) & 1;
}

bool isPlain(UChar32 c) {
    if (c < 0x80) return true;
    if (c < 0x800) return isPlainTwoByte(c);
    return hasOtherClusterBreak(c);
}

size_t countCRLF(std::string_view text) {
    size_t pairs = 0;
    for (size_t cr = text.find('\r'); cr != std::string_view::npos; cr = text.find('\r', cr + 1))
        pairs += (cr + 1 < text.size() && text[cr + 1] == '\n');
    return pairs;
}

// Whether there is a cluster boundary at `offset` whatever precedes and
// follows the two characters around it: between two plain characters other
// than CR LF. No rule looks across it, so ICU can be handed the text from one
// such boundary to the next.
bool isCertainBoundary(std::string_view text, size_t offset) {
    if (offset == 0 || offset >= text.size()) return true;
    const char before = text[offset - 1], after = text[offset];
    if (isASCIIByte(before) && isASCIIByte(after)) return !(before == '\r' && after == '\n');
    if (isContinuationByte(after)) return false;
    size_t start = offset - 1;
    while (isContinuationByte(text[start])) --start;
    size_t ignored;
    return isPlain(decodeAt(text, start, ignored)) && isPlain(decodeAt(text, offset, ignored));
}

struct UTextCloser {
    void operator()(UText* text) const { utext_close(text); }
};

// ICU's character break iterator over one part of the text at a time; the
// iterator is made on first use, since ASCII-only texts never need it.
class ClusterBreaker {
public:
    // Calls `visit` with the end offset of each cluster of `segment`, relative
    // to the segment, while it returns true.
    template <class Visit>
    void visitSegment(std::string_view segment, Visit& visit) {
        UErrorCode status = U_ZERO_ERROR;
        if (!iterator_) {
            iterator_.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
            checkICU(status, "character break iterator");
        }
        utext_.reset(utext_openUTF8(utext_.release(), segment.data(), static_cast<int64_t>(segment.size()), &status));
        checkICU(status, "UTF-8 text");
        iterator_->setText(utext_.get(), status);
        checkICU(status, "character break iterator text");
        for (int32_t boundary = iterator_->next(); boundary != icu::BreakIterator::DONE; boundary = iterator_->next())
            if (!visit(static_cast<size_t>(boundary))) return;
    }

private:
    std::unique_ptr<UText, UTextCloser> utext_;
    std::unique_ptr<icu::BreakIterator> iterator_;
};

// Calls `visit` with the end offset of each extended grapheme cluster of
// well-formed UTF-8, in order, while it returns true. Runs of plain characters
// are split directly; ICU sees only the stretches around the other characters
// and hands back at the first certain boundary, which keeps texts of megabytes
// in most scripts fast.
template <class Visit>
void visitClusters(std::string_view text, Visit visit) {
    ClusterBreaker breaker;
    size_t offset = 0;  // always at a certain boundary
    while (offset < text.size()) {
        // Plain clusters (CR LF is one), up to the one that a character that
        // may join it follows.
        size_t end;
        UChar32 c = decodeAt(text, offset, end);
        const bool plain = isPlain(c);
        while (plain) {
            if (c == '\r' && end < text.size() && text[end] == '\n') ++end;
            if (end == text.size()) {
                visit(end);
                return;
            }
            size_t after;
            const UChar32 following = decodeAt(text, end, after);
            if (!isPlain(following)) break;
            if (!visit(end)) return;
            offset = end;
            c = following;
            end = after;
        }
        // ICU from that cluster on, until a certain boundary. A short stretch
        // is handed over with its end, since ICU reads ahead of the boundary
        // it reports; a long one (a text in a script of marks) goes over whole
        // rather than being scanned twice.
        const size_t joining = plain ? end : offset;
        const size_t segmentStart = offset;
        size_t segmentEnd = joining + 1;
        while (segmentEnd - joining < clusterLookAhead && !isCertainBoundary(text, segmentEnd)) ++segmentEnd;
        if (!isCertainBoundary(text, segmentEnd)) segmentEnd = text.size();
        bool stopped = false;
        auto shifted = [&](size_t boundary) {
            offset = segmentStart + boundary;
            if (!visit(offset)) return !(stopped = true);
            return !isCertainBoundary(text, offset);
        };
        breaker.visitSegment(text.substr(segmentStart, segmentEnd - segmentStart), shifted);
        if (stopped) return;
    }
}

// A string that ICU could not make room for is left "bogus" rather than reported.
void checkNotBogus(const icu::UnicodeString& text) {
    if (text.isBogus()) throw std::bad_alloc();
}

std::string toUTF8(const icu::UnicodeString& text) {
    checkNotBogus(text);
    std::string result;
    text.toUTF8String(result);
    return result;
}

icu::UnicodeString fromUTF8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(piece(text));
}

void asciiLowercase(std::string& text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
}

bool isTrimmed(UChar32 c) {
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
    switch (u_charType(c)) {
        case U_SPACE_SEPARATOR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool isASCII(std::string_view text) noexcept {
    // Or-ing whole blocks without an early exit lets the compiler vectorise
    // the scan of long texts.
    constexpr size_t block = 64;
    const char* bytes = text.data();
    size_t left = text.size();
    for (; left >= block; bytes += block, left -= block) {
        unsigned char any = 0;
        for (size_t j = 0; j < block; ++j) any |= static_cast<unsigned char>(bytes[j]);
        if (any & 0x80) return false;
    }
    // The rest, like most identifiers and titles, eight bytes at a time; the
    // last few bytes are read as overlapping words rather than one by one.
    std::uint64_t any = 0;
    for (; left >= 8; bytes += 8, left -= 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes, sizeof word);
        any |= word;
    }
    if (left >= 4) {
        std::uint32_t head, tail;
        std::memcpy(&head, bytes, sizeof head);
        std::memcpy(&tail, bytes + left - 4, sizeof tail);
        any |= head | tail;
    } else if (left > 0) {
        any |= static_cast<unsigned char>(bytes[0]) | static_cast<unsigned char>(bytes[left / 2]) |
               static_cast<unsigned char>(bytes[left - 1]);
    }
    return (any & 0x8080808080808080) == 0;
}

bool isValidUTF8(std::string_view text) { return isASCII(text) || isWellFormedUTF8(text); }

std::string nfc(std::string_view text) {
    std::string storage;
    const std::string_view composed = nfcView(text, storage);
    if (composed.data() == storage.data()) return storage;
    return std::string(composed);
}

bool equal(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Distinct ASCII texts stay distinct; a non-ASCII text may still compose
    // to an ASCII one (KELVIN SIGN is K), so only both-ASCII is decided here.
    if (isASCII(a) && isASCII(b)) return false;
    std::string storageA, storageB;
    return nfcView(a, storageA) == nfcView(b, storageB);
}

int compare(std::string_view a, std::string_view b) {
    // Byte order of UTF-8 is code point order, so the NFC forms compare
    // bytewise; ASCII texts are their own NFC forms.
    if (isASCII(a) && isASCII(b)) {
        const int order = a.compare(b);
        return (order > 0) - (order < 0);
    }
    std::string storageA, storageB;
    const int order = nfcView(a, storageA).compare(nfcView(b, storageB));
    return (order > 0) - (order < 0);
}

std::size_t hash(std::string_view text) {
    if (isASCII(text)) return std::hash<std::string_view>{}(text);
    std::string storage;
    return std::hash<std::string_view>{}(nfcView(text, storage));
}

std::size_t graphemeCount(std::string_view text) {
    if (isASCII(text)) return text.size() - countCRLF(text);
    std::string storage;
    size_t count = 0;
    visitClusters(wellFormed(text, storage), [&](size_t) { return ++count, true; });
    return count;
}

std::string graphemeSlice(std::string_view text, std::size_t start, std::size_t end) {
    if (start >= end) return {};
    if (isASCII(text) && text.find('\r') == std::string_view::npos) {
        if (start >= text.size()) return {};
        return std::string(text.substr(start, std::min(end, text.size()) - start));
    }
    std::string storage;
    const std::string_view valid = wellFormed(text, storage);
    // Cluster k begins where cluster k - 1 ends; cluster 0 at the start of the text.
    size_t index = 0, begin = start == 0 ? 0 : valid.size(), finish = 0;
    visitClusters(valid, [&](size_t clusterEnd) {
        finish = clusterEnd;
        if (++index == start) begin = clusterEnd;
        return index < end;
    });
    if (begin >= finish) return {};
    return std::string(valid.substr(begin, finish - begin));
}

std::string trim(std::string_view text) {
    std::string storage;
    const std::string_view valid = wellFormed(text, storage);
    const auto* bytes = reinterpret_cast<const uint8_t*>(valid.data());
    const auto length = static_cast<int32_t>(valid.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        if (!isTrimmed(c)) break;
        begin = next;
    }
    int32_t end = length;
    while (end > begin) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(bytes, 0, previous, c);
        if (!isTrimmed(c)) break;
        end = previous;
    }
    return std::string(valid.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

namespace {

// Both the root lowercase and full folding map ASCII to its lowercase; every
// other text goes through ICU's `mapping`.
template <class Mapping>
std::string mapCase(std::string_view text, Mapping mapping) {
    if (isASCII(text)) {
        std::string result(text);
        asciiLowercase(result);
        return result;
    }
    std::string storage;
    icu::UnicodeString unicode = fromUTF8(wellFormed(text, storage));
    checkNotBogus(unicode);
    mapping(unicode);
    return toUTF8(unicode);
}

}  // namespace

std::string lowercase(std::string_view text) {
    return mapCase(text, [](icu::UnicodeString& unicode) { unicode.toLower(icu::Locale::getRoot()); });
}

std::string caseFold(std::string_view text) {
    return mapCase(text, [](icu::UnicodeString& unicode) { unicode.foldCase(U_FOLD_CASE_DEFAULT); });
}

std::string oneLine(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string result;
    result.reserve(text.size());
    const auto escape = [&](std::string_view bytes) {
        for (const char c : bytes) {
            const auto byte = static_cast<unsigned char>(c);
            result += "\\x";
            result += hex[byte >> 4];
            result += hex[byte & 0xf];
        }
    };
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        const std::string_view sequence = text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start));
        const bool control = c < 0x20 || (c >= 0x7f && c <= 0x9f);  // ill-formed bytes too (c < 0)
        if (control)
            escape(sequence);
        else
            result += sequence;
    }
    return result;
}

}  // namespace brelm::text
