#include "TextMatcher.hpp"

#include <gtest/gtest.h>

namespace brelm::host {
namespace {

TEST(TextMatcher, CaseInsensitiveLiteralUnderFullFoldingAndCanonicalEquivalence) {
    struct Case {
        const char* text;
        const char* query;
        bool matches;
    };
    const Case cases[] = {
        {"Depot in Stra\xC3\x9F" "e 12", "STRASSE", true},            // ß folds to ss
        {"STRASSE", "stra\xC3\x9F" "e", true},
        {"Caf\xC3\xA9 meeting", "CAFE\xCC\x81", true},                // decomposed query, precomposed text
        {"cafe\xCC\x81 meeting", "caf\xC3\xA9", true},                // and the other way round
        {"\xEF\xAC\x81le server", "FILE", true},                      // the ligature fi folds to "fi"
        // Capital and final sigma both fold to the small sigma.
        {"\xCE\xA3\xCE\x8A\xCE\xA3\xCE\xA5\xCE\xA6\xCE\x9F\xCE\xA3",
         "\xCF\x83\xCE\xAF\xCF\x83\xCF\x85\xCF\x86\xCE\xBF\xCF\x82", true},
        {"Hello World", "o w", true},
        {"R\xC3\xA9sum\xC3\xA9", "resume", false},                     // no accent folding: literal text
        {"abc", "abd", false},
        {"", "a", false},
    };
    for (const Case& c : cases) EXPECT_EQ(textMatches(c.text, c.query), c.matches) << c.text << " / " << c.query;
}

}  // namespace
}  // namespace brelm::host
