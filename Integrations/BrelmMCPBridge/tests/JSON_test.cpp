/*
 * Exercises the JSON value type through its reader, writer and equality. Each test checks a table
 * of cases in a loop under SCOPED_TRACE, so a failure names the input that caused it. Reading must
 * keep every kind distinct. It must refuse anything that is not exactly one well-formed value,
 * including keys that are only canonically equivalent and input nested past JSON::maxReadDepth.
 * Writing produces compact text with keys in byte order, refuses values the reader would reject,
 * and leaves the output buffer as it was when it refuses. The round-trip test ties both together:
 * written text reads back equal and rewrites to the same bytes.
 */
#include "brelm/JSON.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace brelm {
namespace {

using namespace std::string_literals;

// The same letter precomposed and written with a combining mark.
const std::string ePrecomposed = "\xC3\xA9";   // U+00E9
const std::string eDecomposed = "e\xCC\x81";   // e + U+0301
const std::string kelvinSign = "\xE2\x84\xAA"; // U+212A, canonically the letter K

// 2^53 is the point past which a double can no longer hold every integer, so 2^53 + 1 has no
// representation and twoTo53 + 2 is the next integral double; the writer rows use both sides of
// it.
constexpr double twoTo53 = 9007199254740992.0;
// NaN and the infinities have no JSON spelling, so they serve as values the writer must refuse and
// as the NaN cases of equality.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// Gives `depth` opening brackets then as many closing ones, so 3 gives [[[]]], an array nested
// three levels deep.
std::string nestedArrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// {"a":{"a":...{}...}} with `depth` objects.
std::string nestedObjects(std::size_t depth) {
    std::string text;
    // Each pass opens one object keyed a, and the innermost {} brings the count to depth, so 2
    // gives {"a":{}}. depth must be at least 1, since depth - 1 feeds the closing-brace count.
    for (std::size_t level = 1; level < depth; ++level) text += "{\"a\":";
    text += "{}";
    text += std::string(depth - 1, '}');
    return text;
}

// ---- Reading ----

struct ReadCase {
    // Raw text for JSON::parse. The value is compared with operator== and the kind separately with
    // kind(), so a row passes only if both match.
    std::string input;
    JSON expected;
    JSON::Kind kind;
};

// The numeric rows show that 20, 20.0 and 2e1 read as one and the same number, that integer text
// too long for a double reads as the nearest double, and that an underflowing 1e-400 reads as zero
// instead of failing.
TEST(JSONRead, KeepsTheTypesApart) {
    const std::vector<ReadCase> cases = {
        {"true", JSON(true), JSON::Kind::boolean},
        {"false", JSON(false), JSON::Kind::boolean},
        {"0", JSON(0), JSON::Kind::number},
        {"1", JSON(1), JSON::Kind::number},
        {"\"true\"", JSON("true"), JSON::Kind::string},
        {"\"1\"", JSON("1"), JSON::Kind::string},
        {"null", JSON(), JSON::Kind::null},
        {"{}", JSON(JSONObject{}), JSON::Kind::object},
        {"[]", JSON(JSONArray{}), JSON::Kind::array},
        {"20", JSON(20), JSON::Kind::number},
        {"20.0", JSON(20), JSON::Kind::number},
        {"2e1", JSON(20), JSON::Kind::number},
        {"-3", JSON(-3), JSON::Kind::number},
        {"0.1", JSON(0.1), JSON::Kind::number},
        {"18446744073709551615", JSON(18446744073709551615.0), JSON::Kind::number},
        {"-9223372036854775808", JSON(-9223372036854775808.0), JSON::Kind::number},
        {"123456789012345678901234567890", JSON(1.2345678901234568e29), JSON::Kind::number},
        {"1e-400", JSON(0), JSON::Kind::number},
        {"\"a\\u0000b\"", JSON("a\0b"s), JSON::Kind::string},
        {"\"\\ud83d\\ude00 \\/\\\"\"", JSON("\xF0\x9F\x98\x80 /\""), JSON::Kind::string},
        {"\xEF\xBB\xBF" "1", JSON(1), JSON::Kind::number},
        {" [1, \"x\", true, null, {\"a\": [ ]}]\n",
         JSON(JSONArray{1, "x", true, nullptr, JSONObject{{"a", JSONArray{}}}}), JSON::Kind::array},
        {"{\"o\":{\"p\":{\"q\":[false]}},\"n\":0}",
         JSON(JSONObject{{"o", JSONObject{{"p", JSONObject{{"q", JSONArray{false}}}}}}, {"n", 0}}),
         JSON::Kind::object},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.input);
        const JSON value = JSON::parse(c.input);
        EXPECT_EQ(value.kind(), c.kind);
        EXPECT_EQ(value, c.expected);
        // Nothing converts between cases.
        EXPECT_EQ(value.number().has_value(), c.kind == JSON::Kind::number);
        EXPECT_EQ(value.boolean().has_value(), c.kind == JSON::Kind::boolean);
        EXPECT_EQ(value.string() != nullptr, c.kind == JSON::Kind::string);
        EXPECT_EQ(value.object() != nullptr, c.kind == JSON::Kind::object);
        EXPECT_EQ(value.array() != nullptr, c.kind == JSON::Kind::array);
    }
}

// The s literal keeps the embedded zero byte in the expected std::string. A member whose value is
// null must stay in the object rather than be dropped.
TEST(JSONRead, KeepsAnEscapedNulAndNullMembers) {
    const JSON text = JSON::parse("\"a\\u0000b\"");
    ASSERT_NE(text.string(), nullptr);
    EXPECT_EQ(*text.string(), "a\0b"s);

    const JSON object = JSON::parse("{\"gone\":null}");
    ASSERT_EQ(object.object()->count("gone"), 1u);
    EXPECT_TRUE(object.object()->at("gone").isNull());
}

// Every input must raise JSONReadError specifically. 1e400 is refused while 1e-400 was read as
// zero above, so overflow fails and underflow does not. Duplicate keys are refused even when they
// differ as bytes but are canonically equivalent, in either order and next to other keys.
TEST(JSONRead, RefusesWhatIsNotOneWellFormedValue) {
    const std::vector<std::string> inputs = {
        // Not one value.
        "", " ", "tru", "True", "nul", "[1,]", "{\"a\":1,}", "{\"a\"}", "{1:2}", "[1", "\"open", "01", "+1", ".5",
        "1.", "NaN", "Infinity", "'a'", "/* c */ 1", "1 // c",
        // Something after the value.
        "1 2", "[1] x", "{} {}", "\"a\"b", "[1]]", "null,",
        // Raw control characters and NUL bytes.
        "\"a\0b\""s, "1\0"s, "[1]\0garbage"s, "\0"s, "\"a\nb\"", "\"tab\there\"",
        // Lone surrogate escapes.
        "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"", "\"\\ud800x\"",
        // Invalid UTF-8: stray, truncated, overlong, encoded surrogate, beyond U+10FFFF, outside a string.
        "\"\xFF\"", "\"\x80\"", "\"\xC3\"", "\"\xE2\x84\"", "\"\xC0\xAF\"", "\"\xE0\x80\xAF\"", "\"\xED\xA0\x80\"",
        "\"\xF4\x90\x80\x80\"", "\"\xF8\x88\x80\x80\x80\"", "\xFF", "{\"k\xFF\":1}",
        // Numbers beyond a double's range.
        "1e400", "-1e400", "[1.8e308]", std::string(400, '9'), "-" + std::string(400, '9'),
        // Duplicate keys, also spelled differently but canonically equivalent.
        "{\"a\":1,\"a\":1}", "{\"a\":1,\"b\":2,\"a\":3}", "{\"o\":{\"k\":1,\"k\":2}}",
        "{\"" + ePrecomposed + "\":1,\"" + eDecomposed + "\":2}", "{\"" + eDecomposed + "\":1,\"" + ePrecomposed + "\":2}",
        "{\"K\":1,\"" + kelvinSign + "\":2}", "{\"" + kelvinSign + "\":1,\"K\":2}",
        "{\"x\":0,\"" + ePrecomposed + "\":1,\"" + eDecomposed + "\":2}",
    };
    for (const std::string& input : inputs) {
        SCOPED_TRACE(testing::PrintToString(input));
        // EXPECT_THROW also fails when an exception of any other type escapes.
        EXPECT_THROW(JSON::parse(input), JSONReadError);
        // The reason is shown to peers as JSON text: it must never carry the input's own bytes.
        try {
            // This parses again only to reach the message; the EXPECT_THROW above already checks
            // that the call throws.
            JSON::parse(input);
        } catch (const JSONReadError& error) {
            // data() writes the message as a JSON string, and the writer throws on ill-formed
            // UTF-8, so this passes only if none of the input's broken bytes were copied into the
            // reason.
            EXPECT_NO_THROW(JSON(std::string(error.what())).data()) << error.what();
        }
    }
}

// Keys are refused only as duplicates within one object. The same key at another nesting level or
// in another array element is fine, as are keys differing by case or by accent.
TEST(JSONRead, AcceptsKeysThatDifferAsText) {
    const std::vector<std::string> inputs = {
        "{\"a\":{\"a\":1}}", "[{\"a\":1},{\"a\":2}]", "{\"a\":1,\"A\":2}",
        "{\"" + ePrecomposed + "\":1,\"e\":2,\"\xC3\xA8\":3}", "{\"K\":{\"" + kelvinSign + "\":1}}",
    };
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input);
        EXPECT_NO_THROW(JSON::parse(input));
    }
}

// Exactly maxReadDepth levels of arrays, of objects, and of the two mixed must read, and one more
// level must fail.
TEST(JSONRead, BoundsTheNestingDepth) {
    ASSERT_EQ(JSON::maxReadDepth, 512u);
    const JSON deepest = JSON::parse(nestedArrays(512));
    std::size_t depth = 0;
    // Follows the first element down until it reaches a non-array or an empty array, counting each
    // array passed. For 512 brackets this gives 512.
    for (const JSON* at = &deepest; at != nullptr && at->array(); ++depth) {
        at = at->array()->empty() ? nullptr : &at->array()->front();
    }
    EXPECT_EQ(depth, 512u);
    EXPECT_NO_THROW(JSON::parse(nestedObjects(512)));
    // The outer array counts as a level: around 511 objects it makes 512 and passes, around 512
    // objects it makes 513 and is refused below.
    EXPECT_NO_THROW(JSON::parse("[" + nestedObjects(511) + "]"));

    EXPECT_THROW(JSON::parse(nestedArrays(513)), JSONReadError);
    EXPECT_THROW(JSON::parse(nestedObjects(513)), JSONReadError);
    EXPECT_THROW(JSON::parse("[" + nestedObjects(512) + "]"), JSONReadError);
    // Far deeper input is refused without exhausting any stack.
    EXPECT_THROW(JSON::parse(std::string(100000, '[')), JSONReadError);
    // Balanced input this deep is refused as well, so the limit applies while descending, not only
    // on unclosed input.
    EXPECT_THROW(JSON::parse(nestedArrays(100000)), JSONReadError);
    EXPECT_THROW(JSON::parse(nestedObjects(100000)), JSONReadError);
}

// ---- Writing ----

struct WriteCase {
    // With default options slashes come out escaped. Keys come out in byte order whether or not
    // sortedKeys is set, as the container rows show.
    JSON value;
    std::string expected;
    JSONWriteOptions options = {};
};

TEST(JSONWrite, WritesCompactText) {
    const std::vector<WriteCase> cases = {
        {JSON(), "null"},
        {JSON(true), "true"},
        {JSON(false), "false"},
        {JSON(JSONObject{}), "{}"},
        {JSON(JSONArray{}), "[]"},
        // Strings.
        {JSON("plain"), "\"plain\""},
        {JSON("a\"b\\c"), R"("a\"b\\c")"},
        {JSON("a/b"), R"("a\/b")"},
        {JSON("a/b"), R"("a/b")", {.escapeSlashes = false}},
        {JSON("\b\f\n\r\t"), R"("\b\f\n\r\t")"},
        {JSON("\x01\x1f\x0b" "\x7f"), "\"\\u0001\\u001f\\u000b\x7f\""},
        {JSON("a\0b"s), R"("a\u0000b")"},
        {JSON(ePrecomposed + "\xF0\x9F\x98\x80"), "\"" + ePrecomposed + "\xF0\x9F\x98\x80\""},
        // Integral numbers up to 2^53 without fraction or exponent.
        {JSON(0), "0"},
        {JSON(-0.0), "0"},
        {JSON(20), "20"},
        {JSON(20.0), "20"},
        {JSON(-3), "-3"},
        {JSON(twoTo53), "9007199254740992"},
        {JSON(-twoTo53), "-9007199254740992"},
        {JSON(twoTo53 - 1), "9007199254740991"},
        // Everything else in the shortest form that reads back exactly.
        {JSON(twoTo53 + 2), "9007199254740994"},
        {JSON(1e20), "1e+20"},
        {JSON(1e300), "1e+300"},
        {JSON(-1e300), "-1e+300"},
        {JSON(0.5), "0.5"},
        {JSON(0.1), "0.1"},
        {JSON(-2.5), "-2.5"},
        {JSON(1e-7), "1e-07"},
        {JSON(5e-324), "5e-324"},
        {JSON(1.7976931348623157e308), "1.7976931348623157e+308"},
        // Containers; object keys come out in byte order.
        {JSON(JSONArray{1, "x", true, nullptr, JSONArray{}, JSONObject{}}), R"([1,"x",true,null,[],{}])"},
        {JSON(JSONObject{{"b", 1}, {"a", JSONArray{2.5}}, {"B", nullptr}, {"a/", "/"}}),
         R"({"B":null,"a":[2.5],"a\/":"\/","b":1})"},
        {JSON(JSONObject{{"b", 1}, {"a", 2}}), R"({"a":2,"b":1})", {.sortedKeys = true}},
        {JSON(JSONObject{{"a/", "/"}}), R"({"a/":"/"})", {.sortedKeys = true, .escapeSlashes = false}},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(c.value.write(c.options), c.expected);
        // writeTo must append after the existing content rather than replace it.
        std::string appended = "prefix";
        c.value.writeTo(appended, c.options);
        EXPECT_EQ(appended, "prefix" + c.expected);
    }
}

// Whether a byte put in at `at` would land inside a UTF-8 sequence of `text`.
bool splitsACharacter(const std::string& text, std::size_t at) {
    // A byte 10xxxxxx is a UTF-8 continuation byte, so inserting before it separates it from its
    // lead byte and makes the string ill-formed. With filler "\xC3\xA9", position 1 splits and
    // positions 0 and 2 do not. Position size() never splits.
    return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
}

// Puts each escapable byte at every position of two fillers, so escapes land at the start, at the
// end and at every offset between. The second filler mixes near-miss ASCII with multi-byte UTF-8.
TEST(JSONWrite, EscapesAtEveryPositionOfLongStrings) {
    const std::vector<std::pair<char, std::string>> escapes = {
        {'"', R"(\")"}, {'\\', R"(\\)"}, {'/', R"(\/)"}, {'\n', R"(\n)"}, {'\x01', R"(\u0001)"}, {'\x1f', R"(\u001f)"},
    };
    // Bytes close to the escaped ones, and UTF-8, pass unchanged.
    const std::vector<std::string> fillers = {
        "abcdefghijklmnopqrstuvwxyz", " !#.0[]^`{}~\x7f" "\xC3\xA9\xE2\x84\xAA\xF0\x9F\x98\x80" "\xC2\x80\xC2\xA0 z"};
    for (const std::string& filler : fillers) {
        EXPECT_EQ(JSON(filler).write(), "\"" + filler + "\"");
        for (const auto& [byte, escaped] : escapes) {
            for (std::size_t at = 0; at <= filler.size(); ++at) {
                const std::string text = filler.substr(0, at) + byte + filler.substr(at);
                SCOPED_TRACE(testing::PrintToString(text));
                // An insert inside a multi-byte sequence leaves ill-formed text, which the writer
                // must refuse instead of escaping.
                if (splitsACharacter(filler, at)) {
                    EXPECT_THROW(JSON(text).write(), JSONWriteError);
                    continue;
                }
                EXPECT_EQ(JSON(text).write(), "\"" + filler.substr(0, at) + escaped + filler.substr(at) + "\"");
                // With escapeSlashes off, only the slash changes; every other escape is still
                // written.
                const std::string unescapedSlash = byte == '/' ? "/" : escaped;
                EXPECT_EQ(JSON(text).write({.escapeSlashes = false}),
                          "\"" + filler.substr(0, at) + unescapedSlash + filler.substr(at) + "\"");
            }
        }
    }
}

// Several escapes close together, where one found in a word of bytes must not
// hide or misplace the next: every pair of positions, against a byte-by-byte
// escaper.
TEST(JSONWrite, EscapesEveryPairOfPositions) {
    const auto byteByByte = [](const std::string& text, bool escapeSlashes) {
        std::string out = "\"";
        for (const char c : text) {
            const auto byte = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\' || (c == '/' && escapeSlashes)) {
                out += '\\';
                out += c;
            } else if (c == '\n') {
                out += "\\n";
            } else if (byte < 0x20) {
                constexpr char hex[] = "0123456789abcdef";
                out += "\\u00";
                out += hex[byte >> 4];
                out += hex[byte & 0xF];
            } else {
                out += c;
            }
        }
        return out + "\"";
    };
    const std::string filler = "0123456789abcdefghij\xC3\xA9";
    // Each pair holds two escapable bytes, so when the positions meet, the two escapes sit back to
    // back.
    for (const std::string pair : {"\"\\", "/\x01", "\x1f\"", "\\/"}) {
        for (std::size_t first = 0; first <= filler.size(); ++first) {
            for (std::size_t second = first; second <= filler.size(); ++second) {
                std::string text = filler;
                // The later byte goes in first so that inserting the earlier one does not shift
                // it. Both positions stay in filler coordinates, which splitsACharacter checks.
                // When first == second, pair[0] ends up before pair[1].
                text.insert(second, 1, pair[1]);
                text.insert(first, 1, pair[0]);
                SCOPED_TRACE(testing::PrintToString(text));
                if (splitsACharacter(filler, first) || splitsACharacter(filler, second)) {
                    EXPECT_THROW(JSON(text).write(), JSONWriteError);
                    continue;
                }
                EXPECT_EQ(JSON(text).write(), byteByByte(text, true));
                EXPECT_EQ(JSON(text).write({.escapeSlashes = false}), byteByByte(text, false));
            }
        }
    }
}

// data() writes with sorted keys and escaped slashes, and the sorting applies inside nested
// objects too.
TEST(JSONWrite, DataIsSortedWithSlashesEscaped) {
    const JSON value(JSONObject{{"z", "a/b"}, {"m", JSONObject{{"y", 1}, {"x", 2}}}});
    EXPECT_EQ(value.data(), R"({"m":{"x":2,"y":1},"z":"a\/b"})");
}

// Each call appends one quoted string. A false third argument leaves slashes unescaped; without it
// they are escaped.
TEST(JSONWrite, WritesStringsAlone) {
    std::string out = "x";
    writeJSONString(out, "a/\n");
    writeJSONString(out, "a/\n", false);
    EXPECT_EQ(out, R"(x"a\/\n""a/\n")");
}

// Each of these would be written as text that the reader refuses.
TEST(JSONWrite, RefusesWhatCannotBeReadBackAndLeavesTheOutputAlone) {
    // Several values fail only deep inside arrays or objects, after earlier members would already
    // have been written. The out == "kept" checks show that no partial text reaches the caller's
    // buffer, with or without sorting.
    const std::vector<JSON> values = {
        JSON(nan), JSON(infinity), JSON(-infinity),
        JSON(JSONArray{1, JSONObject{{"a", "b"}, {"z", -infinity}}}),
        // Ill-formed UTF-8: a stray continuation byte, an overlong slash, a surrogate, a sequence cut short
        // (at the end and before ASCII), a code point beyond U+10FFFF, a byte that never occurs.
        JSON("\x80"), JSON("a/\xC0\xAF"), JSON("\xED\xA0\x80"), JSON("caf\xC3"), JSON("\xE2\x82z"),
        JSON("\xF4\x90\x80\x80"), JSON("\xFF"),
        JSON(JSONObject{{"id\xFE", 1}}),
        JSON(JSONArray{"fine", JSONObject{{"nested", JSONArray{"x\xC3("}}}}),
        // Keys that are different bytes but the same text.
        JSON(JSONObject{{ePrecomposed, 1}, {eDecomposed, 2}}),
        JSON(JSONObject{{"K", 1}, {kelvinSign, 2}}),
        JSON(JSONArray{JSONObject{{"a", JSONObject{{"x" + ePrecomposed, 1}, {"x" + eDecomposed, 1}}}}}),
    };
    for (const JSON& value : values) {
        for (const bool sortedKeys : {false, true}) {
            EXPECT_THROW(value.write({.sortedKeys = sortedKeys}), JSONWriteError);
            std::string out = "kept";
            EXPECT_THROW(value.writeTo(out, {.sortedKeys = sortedKeys}), JSONWriteError);
            EXPECT_EQ(out, "kept");
        }
        EXPECT_THROW(value.data(), JSONWriteError);
    }
    std::string out = "kept";
    // writeJSONString keeps the same rule for a sequence cut short at the end.
    EXPECT_THROW(writeJSONString(out, "\xC3"), JSONWriteError);
    EXPECT_EQ(out, "kept");
}

// ---- Equality ----

struct EqualityCase {
    const char* name;
    JSON a;
    JSON b;
    bool equal;
};

// Equality is by value: NaN differs from itself even when nested, 0 equals -0, object member order
// is ignored but array order is not, no kind ever equals another, and strings and keys compare by
// canonical equivalence, as values and as keys.
TEST(JSONEquality, FollowsTheRulesOfEachCase) {
    const std::vector<EqualityCase> cases = {
        {"NaN is not equal to itself", JSON(nan), JSON(nan), false},
        {"NaN inside an array", JSON(JSONArray{nan}), JSON(JSONArray{nan}), false},
        {"zero and negative zero", JSON(0.0), JSON(-0.0), true},
        {"20 and 20.0 read", JSON::parse("20"), JSON::parse("20.0"), true},
        {"different numbers", JSON(1), JSON(2), false},
        {"number 1 and true", JSON(1), JSON(true), false},
        {"string 1 and number 1", JSON("1"), JSON(1), false},
        {"string true and true", JSON("true"), JSON(true), false},
        {"null and null", JSON(), JSON(nullptr), true},
        {"null and false", JSON(), JSON(false), false},
        {"empty object and empty array", JSON(JSONObject{}), JSON(JSONArray{}), false},
        {"true and false", JSON(true), JSON(false), false},
        {"member order", JSON::parse(R"({"a":1,"b":[2]})"), JSON::parse(R"({"b":[2],"a":1})"), true},
        {"extra member", JSON(JSONObject{{"a", 1}}), JSON(JSONObject{{"a", 1}, {"b", 2}}), false},
        {"same keys other value", JSON(JSONObject{{"a", 1}}), JSON(JSONObject{{"a", 2}}), false},
        {"other keys same values", JSON(JSONObject{{"a", 1}}), JSON(JSONObject{{"b", 1}}), false},
        {"array order", JSON(JSONArray{1, 2}), JSON(JSONArray{2, 1}), false},
        {"array length", JSON(JSONArray{1}), JSON(JSONArray{1, 1}), false},
        {"local_check true and 1", JSON::parse(R"({"local_check":true})"), JSON::parse(R"({"local_check":1})"),
         false},
        {"local_check true", JSON::parse(R"({"local_check":true})"), JSON(JSONObject{{"local_check", true}}), true},
        {"precomposed and decomposed strings", JSON(ePrecomposed), JSON(eDecomposed), true},
        {"different letters", JSON(ePrecomposed), JSON("e"), false},
        {"precomposed and decomposed keys", JSON(JSONObject{{ePrecomposed, 1}, {"b", 2}}),
         JSON(JSONObject{{eDecomposed, 1}, {"b", 2}}), true},
        {"equivalent keys, different values", JSON(JSONObject{{ePrecomposed, 1}}),
         JSON(JSONObject{{eDecomposed, 2}}), false},
        {"equivalent keys and values, nested", JSON(JSONObject{{"o", JSONObject{{ePrecomposed, ePrecomposed}}}}),
         JSON(JSONObject{{"o", JSONObject{{eDecomposed, eDecomposed}}}}), true},
        {"kelvin sign and K", JSON(JSONObject{{kelvinSign, 1}}), JSON(JSONObject{{"K", 1}}), true},
        {"equivalent key among others", JSON(JSONObject{{"a", 1}, {ePrecomposed, 2}, {"z", 3}}),
         JSON(JSONObject{{"z", 3}, {eDecomposed, 2}, {"a", 1}}), true},
    };
    // Each case is checked both ways round and with !=, so equality must be symmetric and != its
    // exact negation.
    for (const EqualityCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a == c.b, c.equal);
        EXPECT_EQ(c.b == c.a, c.equal);
        EXPECT_EQ(c.a != c.b, !c.equal);
    }
}

TEST(JSONEquality, CopiesAreIndependent) {
    const JSON original = JSON::parse(R"({"list":[1]})");
    // The copy owns its own containers: appending 2 to its list leaves the original's list at one
    // element and makes the two unequal.
    JSON copy = original;
    copy.object()->at("list").array()->emplace_back(2);
    EXPECT_EQ(original.object()->at("list").array()->size(), 1u);
    EXPECT_FALSE(original == copy);
}

// ---- Round trip ----

TEST(JSONRoundTrip, WritingThenReadingGivesAnEqualValueAndTheSameText) {
    // -0.0 writes as "0", reads back as 0, still compares equal because 0 equals -0, and rewrites
    // as "0", so both checks hold for it too.
    const std::vector<JSON> values = {
        JSON(),
        JSON(JSONArray{0.1, 1e300, -twoTo53, twoTo53 + 2, 5e-324, 1.7976931348623157e308, 123.456, -7, 1e-7, -0.0}),
        JSON(JSONObject{{ePrecomposed, 1}, {"K", 2}, {"e", 3}, {"\xEF\xBF\xBF", 4}}),
        JSON("quote\" backslash\\ slash/ controls\b\f\n\r\t\x01\x1f nul\0 end"s),
        JSON(JSONObject{{ePrecomposed, eDecomposed}, {"\xF0\x9F\x98\x80", JSONArray{true, false, nullptr}}}),
        JSON(JSONObject{{"evidence", JSONArray{JSONObject{{"id", "r/1"}, {"score", 0.75}}}},
                        {"coverage", JSONObject{{"complete", false}, {"total_candidates", 1200}}},
                        {"empty", JSONObject{}}}),
    };
    for (const JSON& value : values) {
        for (const bool escapeSlashes : {true, false}) {
            // Both slash settings must round-trip, since the reader accepts \/ and a bare / alike.
            const std::string text = value.write({.escapeSlashes = escapeSlashes});
            SCOPED_TRACE(text);
            const JSON read = JSON::parse(text);
            EXPECT_EQ(read, value);
            EXPECT_EQ(read.write({.escapeSlashes = escapeSlashes}), text);
        }
    }
}

}  // namespace
}  // namespace brelm
