// Grapheme counting and page slicing against ICU's own character break
// iterator, and lowercase and case folding against ICU's mappings, on valid
// UTF-8. The first two bytes are the page's bounds, the rest is the text;
// invalid UTF-8 is still counted and sliced, for the sanitizers.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "FuzzCheck.hpp"
#include "brelm/Text.hpp"

namespace {

using namespace brelm;
using fuzz::check;

// The UTF-8 byte offsets at which ICU's character break iterator puts the
// boundaries of the text, its start and end included.
std::vector<std::size_t> referenceBoundaries(const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(),
                                                                                             status));
    check(U_SUCCESS(status), "a character break iterator can be made");
    iterator->setText(text);
    std::vector<std::size_t> boundaries;
    std::int32_t previous = 0;
    std::size_t bytes = 0;
    for (std::int32_t at = iterator->first(); at != icu::BreakIterator::DONE; at = iterator->next()) {
        std::string piece;
        text.tempSubStringBetween(previous, at).toUTF8String(piece);
        bytes += piece.size();
        boundaries.push_back(bytes);
        previous = at;
    }
    return boundaries;
}

std::string folded(const icu::UnicodeString& text) {
    icu::UnicodeString copy = text;
    std::string result;
    copy.foldCase(U_FOLD_CASE_DEFAULT).toUTF8String(result);
    return result;
}

std::string lowered(const icu::UnicodeString& text) {
    icu::UnicodeString copy = text;
    std::string result;
    copy.toLower(icu::Locale::getRoot()).toUTF8String(result);
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t start = data[0], end = data[1];
    const std::string_view text = fuzz::textOf(data + 2, size - 2);
    const std::size_t count = text::graphemeCount(text);
    const std::string slice = text::graphemeSlice(text, start, end);
    if (!fuzz::isValidUTF8(text)) {
        text::caseFold(text);
        return 0;
    }
    const icu::StringPiece piece(text.data(), static_cast<std::int32_t>(text.size()));
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(piece);
    const std::vector<std::size_t> boundaries = referenceBoundaries(unicode);
    check(count == boundaries.size() - 1, "the cluster count is ICU's");
    const std::size_t from = boundaries[std::min(start, count)], to = boundaries[std::min(end, count)];
    check(slice == (from < to ? text.substr(from, to - from) : std::string_view()), "a page is ICU's clusters");
    check(text::caseFold(text) == folded(unicode), "case folding is ICU's");
    check(text::lowercase(text) == lowered(unicode), "lowercase is ICU's root lowercase");
    return 0;
}
