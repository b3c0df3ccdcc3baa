// The executor's helpers are private to the library; this test reaches them directly.
#include "../src/ReadInternals.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace brelm {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Takes the parsed value without a check, so each literal passed here must be a well-formed
// date-time with its own zone designator.
Instant at(std::string_view text) {
    return parseInternetDateTime(text, true).value();
}

// Runs the call and returns the failure code of a thrown BridgeError. Any other exception type
// propagates out of the helper. If nothing is thrown, it records a non-fatal test failure and
// returns BridgeFailure::off, so a caller comparing against invalidRequest also reports the
// mismatch.
BridgeFailure failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const BridgeError& error) {
        return error.failure();
    }
    ADD_FAILURE() << "no BridgeError";
    return BridgeFailure::off;
}

// U+00E9 precomposed, and e followed by U+0301 COMBINING ACUTE ACCENT.
const std::string composedE = "\xC3\xA9";
// The two spellings differ in bytes (2 against 3), so any check below that treats them as equal
// must compare canonically rather than byte by byte.
const std::string decomposedE = "e\xCC\x81";
// Four user-perceived characters in 13 bytes: both forms of e-acute, a flag of two regional indicators, x.
const std::string fourClusters = composedE + decomposedE + "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7" + "x";

// Parameter readers

TEST(StringReaderTest, AbsentGivesNothing) {
    // An absent key yields an empty result rather than a failure. The 512 limit plays no part
    // here.
    EXPECT_FALSE(ReadService::string("query", JSONObject{{"other", "x"}}, 512));
}

// Every non-string value is refused, and so is the empty string. The last value is five clusters
// against a limit of 4, so one cluster over the limit is refused with invalidRequest.
TEST(StringReaderTest, RefusesEveryMalformedValue) {
    const std::vector<JSON> refused = {JSON(nullptr), JSON(1), JSON(true), JSON(""), JSON(JSONArray{}),
                                       JSON(JSONObject{}), JSON(fourClusters + "y")};
    for (const JSON& value : refused) {
        EXPECT_EQ(failureOf([&] { ReadService::string("q", JSONObject{{"q", value}}, 4); }),
                  BridgeFailure::invalidRequest)
            << value.write();
    }
}

TEST(StringReaderTest, CountsClustersAndKeepsBlanks) {
    // The string has 13 bytes and 6 code points but only 4 clusters. It can pass a limit of 4 only
    // if the reader counts user-perceived characters, not bytes or code points.
    ASSERT_GT(fourClusters.size(), 4u * 3);
    EXPECT_EQ(ReadService::string("q", JSONObject{{"q", fourClusters}}, 4), fourClusters);
    // Whitespace-only and padded strings come back unchanged: they are neither trimmed nor refused
    // as empty.
    EXPECT_EQ(ReadService::string("q", JSONObject{{"q", "  "}}, 4), "  ");
    EXPECT_EQ(ReadService::string("q", JSONObject{{"q", " a "}}, 4), " a ");
}

TEST(IntegerReaderTest, ReadsWholeNumbersInRange) {
    struct Case {
        const char* text;
        std::int64_t expected;
    };
    // Any number with a zero fraction counts as an integer, whatever its notation: "20.0" and
    // "2e1" read as 20, "0.5e2" as 50, and "-0" as 0. With the range 0..50, both 0 and 50 are
    // accepted, so the bounds are inclusive.
    for (const Case c : {Case{"20.0", 20}, {"2e1", 20}, {"1", 1}, {"50", 50}, {"-0", 0}, {"0.5e2", 50}}) {
        const JSON value = JSON::parse(c.text);
        EXPECT_EQ(ReadService::integer("limit", JSONObject{{"limit", value}}, 20, 0, 50), c.expected) << c.text;
    }
    // An absent key gives the default.
    EXPECT_EQ(ReadService::integer("limit", JSONObject{}, 20, 1, 50), 20);
    // The default is not checked against the range.
    EXPECT_EQ(ReadService::integer("limit", JSONObject{}, 99, 1, 50), 99);
}

TEST(IntegerReaderTest, RefusesEveryMalformedValue) {
    const double inf = std::numeric_limits<double>::infinity();
    // Against the range 1..50: 0 and 51 show the edges just outside, and 20.5 and 0.5 are
    // fractions. Huge magnitudes, NaN and the infinities must be refused rather than converted. A
    // numeric string, a bool, null and a one-element array are refused too.
    const std::vector<JSON> refused = {
        JSON(20.5), JSON(0),    JSON(51),  JSON(-1),   JSON(1e300),     JSON(-1e300),    JSON(0.5),
        JSON("20"), JSON(true), JSON(nullptr), JSON(std::nan("")), JSON(inf), JSON(-inf), JSON(JSONArray{JSON(20)}),
    };
    for (const JSON& value : refused) {
        EXPECT_EQ(failureOf([&] { ReadService::integer("limit", JSONObject{{"limit", value}}, 20, 1, 50); }),
                  BridgeFailure::invalidRequest)
            << (value.number() ? std::to_string(*value.number()) : std::string("non-number"));
    }
}

// A date without a time is read as local midnight in the given zone, then converted to an instant.
// In Kolkata (+05:30), 2025-03-01 00:00 is 2025-02-28T18:30Z. In New York, midnight on the day
// summer time starts is still at -05:00, giving 05:00Z, and the next day it is at -04:00, giving
// 04:00Z.
TEST(DateReaderTest, CalendarDateIsMidnightInTheZone) {
    struct Case {
        const char* zone;
        const char* text;
        const char* instant;
    };
    const std::vector<Case> cases = {
        {"UTC", "2025-03-01", "2025-03-01T00:00:00Z"},
        {"Asia/Kolkata", "2025-03-01", "2025-02-28T18:30:00Z"},
        {"America/New_York", "2025-03-09", "2025-03-09T05:00:00Z"},  // the day summer time starts
        {"America/New_York", "2025-03-10", "2025-03-10T04:00:00Z"},
        {"America/New_York", "2025-11-02", "2025-11-02T04:00:00Z"},  // the day summer time ends
        {"America/New_York", "2025-11-03", "2025-11-03T05:00:00Z"},
        {"Asia/Kolkata", "2024-02-29", "2024-02-28T18:30:00Z"},
        // Midnight skipped: the day starts where the gap ends.
        {"America/Santiago", "2024-09-08", "2024-09-08T04:00:00Z"},
        {"Asia/Beirut", "2025-03-30", "2025-03-29T22:00:00Z"},
        {"America/Asuncion", "2024-10-06", "2024-10-06T04:00:00Z"},
        // Midnight twice: the day starts at the first.
        {"America/Havana", "2024-11-03", "2024-11-03T04:00:00Z"},
        // A day the zone skips whole starts where the next one does.
        {"Pacific/Apia", "2011-12-30", "2011-12-30T10:00:00Z"},
        // Rules changed since 2022: no more daylight time in Mexico, daylight
        // time again in Egypt, Greenland's standard time an hour later.
        {"America/Mexico_City", "2024-06-01", "2024-06-01T06:00:00Z"},
        {"Africa/Cairo", "2024-07-01", "2024-06-30T21:00:00Z"},
        {"America/Nuuk", "2024-07-01", "2024-07-01T01:00:00Z"},
        // Past the last transition a zone's file lists, its rule for later years.
        {"America/New_York", "2040-07-01", "2040-07-01T04:00:00Z"},
        {"America/Nuuk", "2040-07-01", "2040-07-01T01:00:00Z"},
        // Beyond the years of an Instant, and before 1582 counted in the same Gregorian calendar.
        {"UTC", "9999-12-31", "9999-12-31T00:00:00Z"},
        {"America/New_York", "2300-07-01", "2300-07-01T04:00:00Z"},
        {"America/New_York", "9999-12-31", "9999-12-31T05:00:00Z"},
        {"America/New_York", "0001-01-01", "0001-01-01T04:56:02Z"},  // local mean time
        {"UTC", "0001-01-01", "0001-01-01T00:00:00Z"},
        {"UTC", "1582-10-10", "1582-10-10T00:00:00Z"},
        {"UTC", "1500-03-01", "1500-03-01T00:00:00Z"},
        {"UTC", "1000-01-01", "1000-01-01T00:00:00Z"},
    };
    for (const Case& c : cases) {
        const auto instant = ReadService::date("start", JSONObject{{"start", c.text}}, TimeZone(c.zone));
        // ASSERT ends the test at the first missing result, before the dereference on the next
        // line.
        ASSERT_TRUE(instant) << c.zone << " " << c.text;
        EXPECT_EQ(formatInternetDateTime(*instant), c.instant) << c.zone << " " << c.text;
    }
}

// A date-time carries its own offset, so the zone argument must not change the result. Each case
// is run under three zones to show this. The last case lands in year 0000 although the text
// "0000-01-01" is refused below: only the text's own fields are range-checked, not the resulting
// instant.
TEST(DateReaderTest, DateTimeFollowsItsOwnZoneDesignator) {
    struct Case {
        const char* text;
        const char* instant;
    };
    const std::vector<Case> cases = {
        {"2025-03-01T10:00:00Z", "2025-03-01T10:00:00Z"},
        {"2025-03-01T10:00:00.250Z", "2025-03-01T10:00:00Z"},
        {"2025-03-01T10:00:00+02:00", "2025-03-01T08:00:00Z"},
        {"2025-03-01T00:30:00-05:00", "2025-03-01T05:30:00Z"},
        {"2300-01-01T00:00:00Z", "2300-01-01T00:00:00Z"},
        {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59Z"},
        {"0001-01-01T00:00:00+01:00", "0000-12-31T23:00:00Z"},
        {"1582-10-10T12:00:00Z", "1582-10-10T12:00:00Z"},
    };
    for (const char* zone : {"UTC", "Asia/Kolkata", "America/New_York"}) {
        for (const Case& c : cases) {
            const auto instant = ReadService::date("end", JSONObject{{"end", c.text}}, TimeZone(zone));
            ASSERT_TRUE(instant) << zone << " " << c.text;
            EXPECT_EQ(formatInternetDateTime(*instant), c.instant) << zone << " " << c.text;
        }
    }
    // The formatted form drops fractions, but the read value keeps them: 10:00:00.250Z compares
    // equal to the whole second plus 250 ms.
    const auto fraction = ReadService::date("end", JSONObject{{"end", "2025-03-01T10:00:00.250Z"}}, TimeZone::utc());
    EXPECT_EQ(*fraction, WideInstant(at("2025-03-01T10:00:00Z") + std::chrono::milliseconds(250)));
}

TEST(DateReaderTest, RefusesEveryMalformedText) {
    // Refused texts include unpadded or missing fields and out-of-range months, days and hours.
    // 2023-02-29 and 1500-02-29 both fail: 1500 is a century year not divisible by 400, so it is
    // not a leap year in this Gregorian count. Also refused are year 0000, surrounding spaces, a
    // date-time without designator, a space instead of T, an empty fraction, non-string values and
    // an over-long string.
    const std::vector<JSON> refused = {
        "2025-3-1",    "2025-02-30",  "2025/03/01",  "2025-03-1 ",   " 2025-03-01",  "2025-13-01",
        "1500-02-29",  "0000-01-01",
        "25-03-01xx",  "2025-03-00",  "2023-02-29",  "\xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA5-03-01",  // Arabic-Indic year
        "2025-03-01T10:00:00",        "2025-02-30T10:00:00Z",        "2025-03-01 10:00:00Z",
        "2025-03-01T25:00:00Z",       "2025-03-01T10:00:00.Z",       "2025-03-01Tgarbage",
        "2",           "2025",        "2025-03",     "2025-03-0",    "",             JSON(nullptr),
        JSON(20250301), JSON(std::string(513, '2')),
    };
    for (const JSON& value : refused) {
        const JSONObject params{{"start", value}};
        EXPECT_EQ(failureOf([&] { ReadService::date("start", params, TimeZone("Asia/Kolkata")); }),
                  BridgeFailure::invalidRequest)
            << value.write();
    }
    // An absent key yields nothing rather than a failure.
    EXPECT_FALSE(ReadService::date("start", JSONObject{}, TimeZone::utc()));
}

// Descendant walk

BridgeProject project(std::string id, std::optional<std::string> parent) {
    // Only id and parent vary. The name is the fixed "n" and the project has no members.
    return BridgeProject{.id = std::move(id), .name = "n", .parentID = std::move(parent), .members = {}};
}

// The result holds the roots plus every project whose parent chain reaches a root. A cycle ends
// once both ids are seen, and input order does not matter (a leaf listed before its parent). A
// root with no project is kept, while a project whose parent is unknown is left out. A decomposed
// parent id still reaches its composed root, and the result keeps the root's own spelling.
TEST(DescendantsTest, WalksChainsCyclesAndDanglingLinks) {
    struct Case {
        const char* name;
        text::TextSet roots;
        std::vector<BridgeProject> projects;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"cycle of two", {"a"}, {project("a", "b"), project("b", "a")}, {"a", "b"}},
        {"child before parent",
         {"top"},
         {project("leaf", "mid"), project("mid", "top"), project("top", std::nullopt), project("other", std::nullopt)},
         {"top", "mid", "leaf"}},
        {"unknown root kept", {"ghost", "top"}, {project("top", std::nullopt), project("x", "gone")}, {"ghost", "top"}},
        {"no projects", {"a"}, {}, {"a"}},
        {"no roots", {}, {project("a", std::nullopt), project("b", "a")}, {}},
        {"canonical ids", {"caf" + composedE}, {project("kid", "caf" + decomposedE)}, {"caf" + composedE, "kid"}},
    };
    for (const Case& c : cases) {
        // Pointers into c.projects stay valid while the case is alive. The value and pointer
        // overloads must give the same set.
        std::vector<const BridgeProject*> pointers;
        for (const BridgeProject& p : c.projects) {
            pointers.push_back(&p);
        }
        const text::TextSet byValue = ReadService::descendants(c.roots, c.projects);
        const text::TextSet byPointer = ReadService::descendants(c.roots, pointers);
        EXPECT_EQ(byValue, byPointer) << c.name;
        EXPECT_EQ(byValue, text::TextSet(c.expected.begin(), c.expected.end())) << c.name;
    }
}

// Evidence and coverage are placed as given, with two fields added: saved_content_only set to true
// and time_zone set to the zone's name.
TEST(EnvelopeTest, WrapsEvidenceAndCoverage) {
    const JSON envelope =
        ReadService::envelope(JSONArray{JSON(1)}, JSONObject{{"all", true}}, TimeZone("Europe/Paris"));
    EXPECT_EQ(envelope, JSON(JSONObject{{"evidence", JSONArray{JSON(1)}},
                                        {"coverage", JSONObject{{"all", true}}},
                                        {"saved_content_only", true},
                                        {"time_zone", "Europe/Paris"}}));
}

// Orderings

BridgeItem item(const char* created, std::string kind, std::string id, std::string title = "") {
    // Only the creation instant, kind, id and title vary. Source, status and the empty schedule
    // are the same for every item, so they cannot affect the ordering tests.
    return BridgeItem{.ref = {std::move(kind), std::move(id)},
                      .title = std::move(title),
                      .createdAt = at(created),
                      .source = "call",
                      .status = "s",
                      .scheduledStart = std::nullopt,
                      .scheduledEnd = std::nullopt};
}

TEST(OrderingTest, ItemsByInstantThenKindThenIdStably) {
    std::vector<BridgeItem> items = {
        item("2025-01-02T00:00:00Z", "imported", "a", "late"),
        item("2025-01-01T00:00:00Z", "imported", "a", "imported"),
        item("2025-01-01T00:00:00Z", "call", "b", "call b"),
        item("2025-01-01T00:00:00Z", "call", "B", "call B"),
        item("2025-01-01T00:00:00Z", "call", "b", "call b again"),
        item("2025-01-01T00:00:00.5Z", "call", "a", "half second"),
        item("2024-12-31T23:00:00-01:00", "imported", "z", "same instant, other zone"),
    };
    // The keys are instant, then kind, then id, compared by bytes: "call" comes before "imported",
    // and "B" (0x42) before "b" (0x62). 2024-12-31T23:00-01:00 is the same instant as
    // 2025-01-01T00:00Z, so it falls after "imported a" on its id. The two "call b" items compare
    // equal, so stable_sort keeps them in input order.
    std::stable_sort(items.begin(), items.end(), read::itemOrder);
    std::vector<std::string> titles;
    for (const BridgeItem& i : items) {
        titles.push_back(i.title);
    }
    EXPECT_THAT(titles, ElementsAre("call B", "call b", "call b again", "imported", "same instant, other zone",
                                    "half second", "late"));
}

TEST(OrderingTest, ProjectsByIdOnlyStably) {
    std::vector<BridgeProject> projects = {project("b", std::nullopt), project("a", "z"), project("B", std::nullopt),
                                           project("a", std::nullopt), project("ab", std::nullopt)};
    projects[1].name = "first a";
    projects[3].name = "second a";
    // Only the id is compared: "B" < "a" < "ab" < "b". The two "a" projects differ in parent but
    // keep their input order, which shows the parent is not a key.
    std::stable_sort(projects.begin(), projects.end(), read::projectOrder);
    std::vector<std::string> ids;
    for (const BridgeProject& p : projects) {
        ids.push_back(p.id);
    }
    EXPECT_THAT(ids, ElementsAre("B", "a", "a", "ab", "b"));
    EXPECT_EQ(projects[1].name, "first a");
    EXPECT_EQ(projects[2].name, "second a");
}

TEST(OrderingTest, MembersByKindThenId) {
    // Kind decides first, so "call"/"z" comes before "imported"/"a". Within a kind, "Z" comes
    // before "a" by byte value.
    EXPECT_TRUE(read::memberOrder({"call", "z"}, {"imported", "a"}));
    EXPECT_TRUE(read::memberOrder({"call", "Z"}, {"call", "a"}));
    // The order is strict: equal refs are not less than each other.
    EXPECT_FALSE(read::memberOrder({"call", "a"}, {"call", "a"}));
    // Canonically equal ids are in neither order.
    EXPECT_FALSE(read::memberOrder({"call", composedE}, {"call", decomposedE}));
    EXPECT_FALSE(read::memberOrder({"call", decomposedE}, {"call", composedE}));
}

// Project signature entry

TEST(ProjectSignatureEntryTest, HoldsParentAndSortedMembers) {
    BridgeProject top = project("p/1", std::nullopt);
    top.name = "Plans \"2025\"";
    // A root project gets a JSON null parent and an empty members array. Quotes in the name stay
    // as they are in the value.
    EXPECT_EQ(read::projectSignatureEntry(top),
              JSON(JSONObject{
                  {"id", "p/1"}, {"name", "Plans \"2025\""}, {"parent", nullptr}, {"members", JSONArray{}}}));

    BridgeProject child = project("c", "p/1");
    // Members are given out of order. The entry must list them by kind, then id, with "B" before
    // "a".
    child.members = {{"imported", "a"}, {"call", "z"}, {"call", "B"}, {"call", "a"}};
    const JSON entry = read::projectSignatureEntry(child);
    EXPECT_EQ(entry.object()->at("parent"), JSON("p/1"));
    EXPECT_EQ(entry.object()->at("members"),
              JSON(JSONArray{ItemRef{"call", "B"}.toJSON(), ItemRef{"call", "a"}.toJSON(),
                             ItemRef{"call", "z"}.toJSON(), ItemRef{"imported", "a"}.toJSON()}));
}

// Prefixes and case order the same whether every member is ASCII or one is not.
TEST(ProjectSignatureEntryTest, MembersOrderAlikeWithAndWithoutNonASCII) {
    // Shorter prefixes come first ("cal", "call", "calls"), and an empty id comes before "a". The
    // mixed list adds a composed é after "b". Adding it must leave the relative order of the ASCII
    // members unchanged.
    const std::vector<ItemRef> asciiOrder = {
        {"cal", "z"}, {"call", "A"}, {"call", "a"}, {"call", "ab"}, {"call", "b"}, {"calls", ""}, {"calls", "a"}};
    const std::vector<ItemRef> mixedOrder = {
        {"cal", "z"}, {"call", "A"}, {"call", "a"}, {"call", "ab"}, {"call", "b"}, {"call", composedE},
        {"calls", ""}, {"calls", "a"}};
    for (const std::vector<ItemRef>* order : {&asciiOrder, &mixedOrder}) {
        BridgeProject filed = project("p", std::nullopt);
        // Members are inserted in reverse, so a matching result cannot come from insertion order.
        filed.members.insert(order->rbegin(), order->rend());
        JSONArray expected;
        for (const ItemRef& ref : *order) expected.push_back(ref.toJSON());
        EXPECT_EQ(read::projectSignatureEntry(filed).object()->at("members"), JSON(expected)) << order->size();
    }
}

TEST(ProjectSignatureEntryTest, WrittenFormIsByteIdentical) {
    BridgeProject top = project("p/1", std::nullopt);
    BridgeProject child = project("c\u00e9\n", "p/1");
    // The id and name hold characters the writer must escape or pass through: newline, backslash,
    // quotes, control byte 0x01, a four-byte character, "</" and a decomposed member id.
    child.name = "back\\slash \"quoted\" \x01 \xF0\x9F\x8E\x99 </";
    child.members = {{"imported", "a/b"}, {"call", "z\""}, {"call", "B"}, {"call", decomposedE}};
    for (const BridgeProject* p : {&top, &child}) {
        // The writer appends to existing text. The leading "[" checks that it neither clears nor
        // rewrites what is already there.
        std::string written = "[";
        read::writeProjectSignatureEntry(written, *p);
        // The direct writer must match, byte for byte, the generic JSON writer with sorted keys.
        EXPECT_EQ(written, "[" + read::projectSignatureEntry(*p).write({.sortedKeys = true})) << p->id;
    }
}

// Function objects

TEST(CreationWindowTest, StartInclusiveEndExclusive) {
    const Instant start = at("2025-03-01T00:00:00Z");
    const Instant end = at("2025-03-02T00:00:00Z");
    const auto created = [](const char* text) { return item(text, "call", "x"); };
    const read::CreationWindow both{start, end};
    // The start is inclusive and the end is exclusive: 23:59:59.999 on the last day is in,
    // midnight of the end day is out.
    EXPECT_TRUE(both(created("2025-03-01T00:00:00Z")));
    EXPECT_FALSE(both(created("2025-03-02T00:00:00Z")));
    EXPECT_FALSE(both(created("2025-02-28T23:59:59.999Z")));
    EXPECT_TRUE(both(created("2025-03-01T23:59:59.999Z")));
    EXPECT_TRUE((read::CreationWindow{start, std::nullopt}(created("2099-01-01T00:00:00Z"))));
    EXPECT_FALSE((read::CreationWindow{std::nullopt, end}(created("2025-03-02T00:00:00Z"))));
    // A missing bound leaves that side open. With no bounds at all, every item passes.
    EXPECT_TRUE((read::CreationWindow{}(created("1970-01-01T00:00:00Z"))));
}

// A far date is how a caller says "no bound": it must keep its place beyond
// every item, also one created at the very end of an Instant's reach.
TEST(CreationWindowTest, FarBoundsCompareExactlyWithTheExtremeInstants) {
    const auto created = [](Instant instant) {
        BridgeItem made = item("2025-01-01T00:00:00Z", "call", "x");
        made.createdAt = instant;
        return made;
    };
    const auto bound = [](const char* text) {
        // The date reader yields a WideInstant. Per the date cases above, it reaches 9999-12-31,
        // beyond the years of an Instant.
        return ReadService::date("start", JSONObject{{"start", text}}, TimeZone::utc()).value();
    };
    const BridgeItem latest = created(Instant::max());
    const BridgeItem earliest = created(Instant::min());
    const WideInstant future = bound("9999-12-31");
    const WideInstant past = bound("0001-01-01");

    EXPECT_TRUE((read::CreationWindow{past, future}(latest)));
    EXPECT_TRUE((read::CreationWindow{past, future}(earliest)));
    // Starting at Instant::max still admits the latest item, as shown below. So the far future
    // bound, which excludes it, must be compared exactly and not clamped to Instant::max.
    EXPECT_FALSE((read::CreationWindow{future, std::nullopt}(latest)));
    EXPECT_FALSE((read::CreationWindow{std::nullopt, past}(earliest)));
    EXPECT_TRUE((read::CreationWindow{Instant::max(), std::nullopt}(latest)));
    EXPECT_FALSE((read::CreationWindow{std::nullopt, Instant::max()}(latest)));
    // One nanosecond past the minimum is an exclusive end that still admits the earliest instant.
    EXPECT_TRUE((read::CreationWindow{std::nullopt, Instant::min() + std::chrono::nanoseconds(1)}(earliest)));
    // Far bounds must stay strictly ordered. Date-only and date-time forms compare on one scale,
    // even in 2300 and before 1582.
    EXPECT_LT(bound("2300-01-01"), bound("2400-01-01T00:00:00Z"));
    EXPECT_LT(bound("1500-03-05"), bound("1500-03-10T00:00:00Z"));
}

TEST(StringValuesTest, KeepsOnlyStrings) {
    // Only string elements are kept. Nested arrays and objects are not searched, even when they
    // contain strings.
    EXPECT_THAT(read::stringValues(JSONArray{JSON("Ann"), JSON(3), JSON(nullptr), JSON("Bo"), JSON(JSONArray{"x"})}),
                ElementsAre("Ann", "Bo"));
    EXPECT_THAT(read::stringValues(JSONObject{{"a", "Ann"}, {"b", true}, {"c", JSONObject{{"d", "x"}}}, {"e", "Bo"}}),
                UnorderedElementsAre("Ann", "Bo"));
    EXPECT_TRUE(read::stringValues(JSONArray{}).empty());
}

TEST(ParticipantMatchTest, ComparesWholeFoldedNames) {
    // Folding trims surrounding whitespace, including a no-break space and a newline, and
    // lowercases the rest. The accented letter stays in composed form.
    const std::string folded = read::foldParticipant("  Ren" + composedE + "e DUPONT\u00a0\n");
    EXPECT_EQ(folded, "ren" + composedE + "e dupont");
    struct Case {
        std::vector<std::string> names;
        bool matches;
    };
    const std::vector<Case> cases = {
        {{"\tREN" + decomposedE + "E Dupont \u2028"}, true},
        {{"Ann", "ren" + composedE + "e dupont"}, true},
        {{"Ren" + composedE + "e Dupont-Martin"}, false},
        {{"Ren" + composedE + "e"}, false},
        {{"Renee Dupont"}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read::participantMatch(c.names, folded), c.matches) << (c.names.empty() ? "" : c.names.front());
    }
}

TEST(ProjectHelpersTest, FilterKeepsSequenceOrderAndComparesIdsCanonically) {
    BridgeProject a = project("a", std::nullopt);
    BridgeProject b = project("b" + composedE, "a");
    BridgeProject c = project("c", "a");
    const std::vector<const BridgeProject*> all = {&c, &a, &b};

    // The result follows the input sequence, not the set: c, a, b filtered gives a, b. A
    // decomposed id in the set still selects the composed project id, and set entries with no
    // project ("zzz") are ignored.
    const auto kept = read::projectIdFilter(all, text::TextSet{"a", "b" + decomposedE, "zzz"});
    EXPECT_THAT(kept, ElementsAre(&a, &b));
}

}  // namespace
}  // namespace brelm
