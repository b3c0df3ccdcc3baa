#include "brelm/Text.hpp"

#include <gtest/gtest.h>
#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace brelm;

// Written out as escapes so that no editor silently normalises them.
const std::string eAcuteComposed = "\xC3\xA9";          // U+00E9
const std::string eAcuteDecomposed = "e\xCC\x81";       // e U+0301
const std::string kelvinSign = "\xE2\x84\xAA";          // U+212A, canonically K
const std::string flagFrance = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";  // two regional indicators
const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // ZWJ sequence
const std::string nbsp = "\xC2\xA0";
const std::string lineSeparator = "\xE2\x80\xA8";
const std::string nextLine = "\xC2\x85";

TEST(TextEquality, CanonicalEquivalence) {
    struct Case {
        std::string a, b;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"call", "call", true},
        {"call", "Call", false},
        {"", "", true},
        {"a", "", false},
        {eAcuteComposed, eAcuteDecomposed, true},
        {"caf" + eAcuteComposed, "caf" + eAcuteDecomposed, true},
        {eAcuteComposed, "e", false},
        {kelvinSign, "K", true},
        {kelvinSign + "elvin", "Kelvin", true},
        {kelvinSign, "k", false},
        {"\xE2\x84\xAB", "\xC3\x85", true},  // ANGSTROM SIGN is A WITH RING ABOVE
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
        EXPECT_EQ(text::equal(c.b, c.a), c.equal) << c.b << " vs " << c.a;
        EXPECT_EQ(text::compare(c.a, c.b) == 0, c.equal) << c.a << " vs " << c.b;
        if (c.equal) {
            EXPECT_EQ(text::hash(c.a), text::hash(c.b)) << c.a;
        }
    }
}

TEST(TextEquality, NfcComposesAndReplacesInvalidBytes) {
    EXPECT_EQ(text::nfc(eAcuteDecomposed), eAcuteComposed);
    EXPECT_EQ(text::nfc(kelvinSign), "K");
    EXPECT_EQ(text::nfc("plain"), "plain");
    EXPECT_EQ(text::nfc("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(text::nfc("e\xCC\x81\xC3"), eAcuteComposed + "\xEF\xBF\xBD");  // truncated sequence at the end
    EXPECT_TRUE(text::isASCII("plain text\r\n"));
    EXPECT_FALSE(text::isASCII(std::string(200, 'a') + eAcuteComposed));
}

// The scan reads blocks, words and overlapping tails: a single high byte must
// be seen at every position of texts of every length around those sizes.
TEST(TextEquality, AsciiScanSeesEveryByte) {
    for (std::size_t length = 0; length <= 140; ++length) {
        const std::string plain(length, 'a');
        EXPECT_TRUE(text::isASCII(plain)) << length;
        for (std::size_t at = 0; at < length; ++at) {
            std::string marked = plain;
            marked[at] = '\x80';
            EXPECT_FALSE(text::isASCII(marked)) << length << " at " << at;
            // Only the view is scanned, not what lies beyond it.
            EXPECT_TRUE(text::isASCII(std::string_view(marked).substr(0, at))) << length << " at " << at;
        }
    }
}

TEST(TextOrder, CodePointOrderOfComposedForms) {
    // Each text comes strictly before the next one.
    const std::vector<std::string> ascending = {
        "",
        "Zebra",  // upper case before lower case
        "call",
        "callback",  // a prefix comes first
        "imported",
        "z",
        "\x7F",
        eAcuteDecomposed,  // composes to U+00E9, after every ASCII text
        "\xC3\xBF",        // U+00FF
        "\xEF\xBF\xBF",    // U+FFFF: a three-byte form
        "\xF0\x9F\x98\x80",  // U+1F600 after U+FFFF, unlike UTF-16 order
    };
    for (size_t i = 0; i + 1 < ascending.size(); ++i) {
        EXPECT_LT(text::compare(ascending[i], ascending[i + 1]), 0) << i;
        EXPECT_GT(text::compare(ascending[i + 1], ascending[i]), 0) << i;
        EXPECT_TRUE(text::less(ascending[i], ascending[i + 1])) << i;
    }
    // Composition happens before comparing: decomposed e-acute sorts as U+00E9, not as "e".
    EXPECT_GT(text::compare(eAcuteDecomposed, "f"), 0);
}

TEST(TextContainers, SetsAndMapsKeyByEquivalence) {
    text::TextSet set{eAcuteComposed, "K"};
    EXPECT_EQ(set.count(eAcuteDecomposed), 1u);
    EXPECT_EQ(set.count(kelvinSign), 1u);
    EXPECT_FALSE(set.insert(eAcuteDecomposed).second);
    text::TextMap<int> map;
    map["caf" + eAcuteDecomposed] = 1;
    map["caf" + eAcuteComposed] = 2;
    EXPECT_EQ(map.size(), 1u);
    EXPECT_EQ(map.at("caf" + eAcuteDecomposed), 2);
}

TEST(TextGraphemes, CountsUserPerceivedCharacters) {
    struct Case {
        std::string text;
        size_t count;
    };
    const std::vector<Case> cases = {
        {"", 0},
        {"abc", 3},
        {"a\r\nb", 3},
        {"\r\r\n\n", 3},
        {"\n\r", 2},
        {eAcuteDecomposed, 1},
        {"e\xCC\x81\xCC\xA3x", 2},  // two combining marks on one letter
        {flagFrance, 1},
        {flagFrance + flagFrance, 2},
        {family, 1},
        {"a" + family + "b", 3},
        {"\xED\x95\x9C", 1},       // a precomposed Hangul syllable
        {"\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", 1},  // the same syllable as conjoining jamo
        {"a\xFF" "b", 3},  // an invalid byte counts as one replacement character
    };
    for (const auto& c : cases) EXPECT_EQ(text::graphemeCount(c.text), c.count) << c.text;
}

TEST(TextGraphemes, SlicesWholeClustersAndClamps) {
    const std::string mixed = "a" + eAcuteDecomposed + flagFrance + "\r\n" + family + "z";
    struct Case {
        std::string text;
        size_t start, end;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"hello", 1, 3, "el"},
        {"hello", 3, 100, "lo"},
        {"hello", 5, 6, ""},
        {"hello", 9, 12, ""},
        {"hello", 3, 3, ""},
        {"hello", 4, 2, ""},
        {"a\r\nb", 1, 2, "\r\n"},
        {"a\r\nb", 2, 3, "b"},
        {"a\r\nb", 0, 100, "a\r\nb"},
        {"\r\n\r\n", 1, 2, "\r\n"},
        {mixed, 0, 1, "a"},
        {mixed, 1, 2, eAcuteDecomposed},
        {mixed, 2, 3, flagFrance},
        {mixed, 3, 4, "\r\n"},
        {mixed, 4, 5, family},
        {mixed, 4, 100, family + "z"},
        {mixed, 0, 6, mixed},
        {mixed, 6, 7, ""},
        {mixed, 7, 9, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text::graphemeSlice(c.text, c.start, c.end), c.expected) << c.start << ".." << c.end;
}

TEST(TextGraphemes, SlicesOfLongTextJoinBackToTheText) {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += (i % 7 == 0) ? eAcuteDecomposed : (i % 11 == 0 ? "\r\n" : "x");
    const size_t count = text::graphemeCount(text);
    EXPECT_EQ(count, 5000u);
    std::string joined;
    for (size_t start = 0; start < count; start += 777) joined += text::graphemeSlice(text, start, start + 777);
    EXPECT_EQ(joined, text);
}

// Cluster boundaries as byte offsets, straight from ICU over the whole text.
std::vector<size_t> icuBoundaries(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    iterator->setText(unicode);
    std::vector<size_t> boundaries;
    for (int32_t b = iterator->next(); b != icu::BreakIterator::DONE; b = iterator->next()) {
        std::string prefix;
        unicode.tempSubString(0, b).toUTF8String(prefix);
        boundaries.push_back(prefix.size());
    }
    return boundaries;
}

// Texts that mix ASCII runs and runs of plain letters with every kind of
// joining character, so that the shortcut of the cluster walk meets them at
// its edges.
TEST(TextGraphemes, AgreesWithICUOnMixedTexts) {
    const std::vector<std::string> pieces = {
        "a", "b", " ", "\r", "\n", "\r\n", "\t", "\xCC\x81", "\xCC\xA3", "\xE2\x80\x8D",  // marks, ZWJ
        "\xF0\x9F\x87\xAB", "\xF0\x9F\x87\xB7",  // regional indicators
        "\xF0\x9F\x91\xA8", "\xEF\xB8\x8F", "\xC2\xA9",  // pictographs, variation selector
        "\xE1\x84\x92", "\xE1\x85\xA1", "\xE1\x86\xAB", "\xED\x95\x9C",  // Hangul
        "\xE0\xA4\x95", "\xE0\xA4\xBF", "\xE0\xA5\x8D",  // Devanagari letter, spacing mark, virama
        "\xD8\x80", "\xE4\xBB\x8A", "\xC3\xA9",  // a prepended mark, a CJK ideograph, a Latin letter
        // Two-byte letters and the two-byte characters among them that join or break on their own:
        // Cyrillic letter and combining titlo, Greek letter, Hebrew point, Arabic letter and mark,
        // soft hyphen and next-line (controls), a registered sign (a pictograph)
        "\xD0\x96", "\xD2\x83", "\xCE\xB1", "\xD6\xB0", "\xD8\xB3", "\xD9\x8E", "\xC2\xAD", "\xC2\x85",
        "\xC2\xAE",
        "\xE2\x80\x8B", "\xE0\xB8\xB3",  // zero width space (a control), Thai sara am (a spacing mark)
    };
    std::mt19937 random(20250301);
    for (int round = 0; round < 600; ++round) {
        std::string text;
        const size_t length = random() % (round < 500 ? 40 : 400);
        for (size_t i = 0; i < length; ++i) text += pieces[random() % pieces.size()];
        const std::vector<size_t> expected = icuBoundaries(text);
        ASSERT_EQ(text::graphemeCount(text), expected.size()) << text;
        for (size_t k = 0; k < expected.size(); ++k) {
            const size_t begin = k == 0 ? 0 : expected[k - 1];
            ASSERT_EQ(text::graphemeSlice(text, k, k + 1), text.substr(begin, expected[k] - begin))
                << text << " @" << k;
        }
    }
}

TEST(TextTrim, StripsWhitespaceAndNewlinesAtBothEnds) {
    struct Case {
        std::string text, expected;
    };
    const std::vector<Case> cases = {
        {"  Ada Lovelace  ", "Ada Lovelace"},
        {"\t\n\v\f\rAda\r\n", "Ada"},
        {nbsp + "Ada" + nbsp, "Ada"},
        {lineSeparator + "Ada" + "\xE2\x80\xA9", "Ada"},  // line and paragraph separators
        {nextLine + "Ada" + nextLine, "Ada"},
        {"\xE3\x80\x80" "Ada\xE2\x80\x83", "Ada"},  // ideographic space, em space
        {"Ada  " + nbsp + " Lovelace", "Ada  " + nbsp + " Lovelace"},
        {" \t " + nbsp, ""},
        {"", ""},
        {"\xE2\x80\x8B" "Ada", "\xE2\x80\x8B" "Ada"},  // ZERO WIDTH SPACE is a format character, kept
        {" " + eAcuteComposed + " ", eAcuteComposed},
    };
    for (const auto& c : cases) EXPECT_EQ(text::trim(c.text), c.expected) << c.text;
}

TEST(TextCase, LowercaseIsLocaleIndependent) {
    struct Case {
        std::string text, expected;
    };
    const std::vector<Case> cases = {
        {"Ada LOVELACE", "ada lovelace"},
        {"\xC3\x89MILE", "\xC3\xA9mile"},                // É
        {"\xC4\xB0", "i\xCC\x87"},                       // İ: i with combining dot, not the Turkish i
        {"I", "i"},                                      // never the dotless ı
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ: final sigma ς
        {"\xCE\xA3", "\xCF\x83"},                        // a lone Σ is σ
        {"STRASSE", "strasse"},
        {"\xE1\xBA\x9E", "\xC3\x9F"},                    // capital sharp s
    };
    for (const auto& c : cases) EXPECT_EQ(text::lowercase(c.text), c.expected) << c.text;
}

TEST(TextCase, CaseFoldUsesFullFolding) {
    EXPECT_EQ(text::caseFold("Ada"), "ada");
    EXPECT_EQ(text::caseFold("Stra\xC3\x9F" "e"), "strasse");
    EXPECT_EQ(text::caseFold("\xCF\x82"), "\xCF\x83");  // final sigma folds with σ
    EXPECT_EQ(text::caseFold(kelvinSign), "k");
}

// A text shown on one line can neither end the line nor drive a terminal:
// controls of C0, DEL and C1 and bytes that are not UTF-8 show as \xNN,
// letters of every script as they are.
TEST(TextOneLine, ShowsControlsAsEscapesAndKeepsOtherText) {
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain /path", "plain /path"},
        {"a\nb\r\tc", "a\\x0ab\\x0d\\x09c"},
        {std::string("nul\0!", 5), "nul\\x00!"},
        {"\x1b[7mreverse\x7f", "\\x1b[7mreverse\\x7f"},
        {"csi \xC2\x9B" "7m", "csi \\xc2\\x9b7m"},             // U+009B, the one-character CSI
        {"\xC2\x80 \xC2\x85 \xC2\x9F", "\\xc2\\x80 \\xc2\\x85 \\xc2\\x9f"},  // the ends of C1, and NEL
        {nbsp + eAcuteComposed + eAcuteDecomposed + family, nbsp + eAcuteComposed + eAcuteDecomposed + family},
        {"lone \x9B and \xFF", "lone \\x9b and \\xff"},           // not UTF-8: a terminal might take 0x9b for CSI
        {"cut \xE2\x84", "cut \\xe2\\x84"},
        {"\xC0\x8A", "\\xc0\\x8a"},                             // an overlong line feed
    };
    for (const auto& c : cases) EXPECT_EQ(text::oneLine(c.text), c.shown) << c.shown;
}

}  // namespace
