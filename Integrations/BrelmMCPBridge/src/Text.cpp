#include "brelm/Text.hpp"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace brelm::text {

namespace {

// ICU only fails here when its own data is missing or memory runs out; neither
// is something a caller could handle as a text result.
void checkICU(UErrorCode status, const char* what) {
    if (U_FAILURE(status)) throw std::runtime_error(std::string(what) + ": " + u_errorName(status));
}

icu::StringPiece piece(std::string_view text) {
    return icu::StringPiece(text.data(), static_cast<int32_t>(text.size()));
}

bool isValidUTF8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        if (bytes[i] < 0x80) {
            ++i;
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
    if (isASCII(text) || isValidUTF8(text)) return text;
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

// ASCII clusters are single bytes except CR LF, which is one cluster of two.
size_t asciiClusterEnd(std::string_view text, size_t offset) {
    if (text[offset] == '\r' && offset + 1 < text.size() && text[offset + 1] == '\n') return offset + 2;
    return offset + 1;
}

struct UTextCloser {
    void operator()(UText* text) const { utext_close(text); }
};

// Walks the extended grapheme cluster boundaries of well-formed UTF-8; the
// boundaries are byte offsets into the text.
class ClusterWalk {
public:
    explicit ClusterWalk(std::string_view text) {
        UErrorCode status = U_ZERO_ERROR;
        utext_.reset(utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
        checkICU(status, "UTF-8 text");
        iterator_.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        checkICU(status, "character break iterator");
        iterator_->setText(utext_.get(), status);
        checkICU(status, "character break iterator text");
    }

    // The next boundary after the current one, or nothing at the end.
    bool next(size_t& offset) {
        const int32_t boundary = iterator_->next();
        if (boundary == icu::BreakIterator::DONE) return false;
        offset = static_cast<size_t>(boundary);
        return true;
    }

private:
    std::unique_ptr<UText, UTextCloser> utext_;
    std::unique_ptr<icu::BreakIterator> iterator_;
};

std::string toUTF8(const icu::UnicodeString& text) {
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
    size_t i = 0;
    for (; i + block <= text.size(); i += block) {
        unsigned char any = 0;
        for (size_t j = 0; j < block; ++j) any |= static_cast<unsigned char>(text[i + j]);
        if (any & 0x80) return false;
    }
    unsigned char any = 0;
    for (; i < text.size(); ++i) any |= static_cast<unsigned char>(text[i]);
    return (any & 0x80) == 0;
}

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
    // Byte order of UTF-8 is code point order, so the NFC forms compare bytewise.
    std::string storageA, storageB;
    const int order = nfcView(a, storageA).compare(nfcView(b, storageB));
    return (order > 0) - (order < 0);
}

std::size_t hash(std::string_view text) {
    std::string storage;
    return std::hash<std::string_view>{}(nfcView(text, storage));
}

std::size_t graphemeCount(std::string_view text) {
    if (isASCII(text)) {
        size_t pairs = 0;
        for (size_t i = 1; i < text.size(); ++i) pairs += (text[i - 1] == '\r' && text[i] == '\n');
        return text.size() - pairs;
    }
    std::string storage;
    ClusterWalk walk(wellFormed(text, storage));
    size_t count = 0;
    for (size_t offset = 0; walk.next(offset);) ++count;
    return count;
}

std::string graphemeSlice(std::string_view text, std::size_t start, std::size_t end) {
    if (start >= end || text.empty()) return {};
    if (isASCII(text)) {
        if (std::memchr(text.data(), '\r', text.size()) == nullptr) {
            if (start >= text.size()) return {};
            return std::string(text.substr(start, std::min(end, text.size()) - start));
        }
        size_t index = 0, offset = 0, begin = text.size();
        for (; offset < text.size() && index < end; ++index) {
            if (index == start) begin = offset;
            offset = asciiClusterEnd(text, offset);
        }
        if (begin >= offset) return {};
        return std::string(text.substr(begin, offset - begin));
    }
    std::string storage;
    const std::string_view valid = wellFormed(text, storage);
    ClusterWalk walk(valid);
    // Boundary k is where cluster k begins; boundary 0 is the start of the text.
    size_t index = 0, offset = 0, begin = valid.size();
    if (start == 0) begin = 0;
    while (index < end && walk.next(offset)) {
        ++index;
        if (index == start) begin = offset;
    }
    if (begin >= offset) return {};
    return std::string(valid.substr(begin, offset - begin));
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

std::string lowercase(std::string_view text) {
    if (isASCII(text)) {
        std::string result(text);
        asciiLowercase(result);
        return result;
    }
    std::string storage;
    icu::UnicodeString unicode = fromUTF8(wellFormed(text, storage));
    unicode.toLower(icu::Locale::getRoot());
    return toUTF8(unicode);
}

std::string caseFold(std::string_view text) {
    // Full folding of ASCII is its lowercase; every other text goes through ICU.
    if (isASCII(text)) {
        std::string result(text);
        asciiLowercase(result);
        return result;
    }
    std::string storage;
    icu::UnicodeString unicode = fromUTF8(wellFormed(text, storage));
    unicode.foldCase(U_FOLD_CASE_DEFAULT);
    return toUTF8(unicode);
}

}  // namespace brelm::text
