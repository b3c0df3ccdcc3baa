/*
 * Compares texts by substring search on their normalised, case-folded forms.
 */
#include "TextMatcher.hpp"

#include "brelm/Text.hpp"

namespace brelm::host {

std::string matchingForm(std::string_view text) {
    return text::nfc(text::caseFold(text::nfc(text)));
}

bool textMatches(std::string_view text, std::string_view query) {
    return matchingForm(text).find(matchingForm(query)) != std::string::npos;
}

}  // namespace brelm::host
