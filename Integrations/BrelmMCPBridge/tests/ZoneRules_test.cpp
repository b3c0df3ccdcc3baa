// The pieces of zone rules that this system reads itself: the rule a zone's
// file gives for later years, and the tail of the file that holds it.
#include "../src/PosixZoneRule.hpp"
#include "../src/ZoneFile.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "brelm/Time.hpp"

namespace brelm {
namespace {

using namespace std::chrono;

sys_seconds at(const char* text) {
    const auto instant = parseWideInternetDateTime(text, false).value();
    return sys_seconds{seconds{instant.seconds}};
}

std::string text(sys_seconds instant) {
    return formatInternetDateTime(WideInstant(instant.time_since_epoch().count(), 0));
}

TEST(PosixZoneRuleTest, SpansFollowTheRuleAroundAnInstant) {
    struct Case {
        const char* rule;
        const char* instant;
        const char* begin;
        const char* end;
        int offsetMinutes;
    };
    const std::vector<Case> cases = {
        // Changes at 02:00 local time, the second Sunday of March and the first of November.
        {"EST5EDT,M3.2.0,M11.1.0", "2040-07-01T00:00:00Z", "2040-03-11T07:00:00Z", "2040-11-04T06:00:00Z", -240},
        {"EST5EDT,M3.2.0,M11.1.0", "2040-01-01T00:00:00Z", "2039-11-06T06:00:00Z", "2040-03-11T07:00:00Z", -300},
        // A change an hour before the day's midnight, and one at midnight.
        {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", "2040-07-01T00:00:00Z", "2040-03-25T01:00:00Z", "2040-10-28T01:00:00Z",
         -60},
        // A change 26 hours after the fourth Thursday's midnight.
        {"IST-2IDT,M3.4.4/26,M10.5.0", "2040-07-01T00:00:00Z", "2040-03-23T00:00:00Z", "2040-10-27T23:00:00Z", 180},
        // Southern summer across the turn of the year, half an hour ahead.
        {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", "2040-01-01T00:00:00Z", "2039-10-01T15:30:00Z",
         "2040-03-31T15:00:00Z", 660},
        // Daylight time behind standard time, in winter.
        {"IST-1GMT0,M10.5.0,M3.5.0/1", "2040-07-01T00:00:00Z", "2040-03-25T01:00:00Z", "2040-10-28T01:00:00Z", 60},
        {"IST-1GMT0,M10.5.0,M3.5.0/1", "2040-12-01T00:00:00Z", "2040-10-28T01:00:00Z", "2041-03-31T01:00:00Z", 0},
        // Day 59 counted from 0 is February 29 in a leap year; J60 is always March 1.
        {"<+00>0<+01>,59/0,300/0", "2040-02-29T12:00:00Z", "2040-02-29T00:00:00Z", "2040-10-26T23:00:00Z", 60},
        {"<+00>0<+01>,59/0,300/0", "2041-02-28T12:00:00Z", "2040-10-26T23:00:00Z", "2041-03-01T00:00:00Z", 0},
        {"<+00>0<+01>,J60/0,J300/0", "2040-02-29T12:00:00Z", "2039-10-26T23:00:00Z", "2040-03-01T00:00:00Z", 0},
        // Daylight time all year: where it ends it starts again at once.
        {"EST5EDT,0/0,J365/25", "2041-01-01T05:00:00Z", "2041-01-01T05:00:00Z", "2042-01-01T05:00:00Z", -240},
        {"EST5EDT,0/0,J365/25", "2041-01-01T04:59:59Z", "2040-01-01T05:00:00Z", "2041-01-01T05:00:00Z", -240},
    };
    for (const Case& c : cases) {
        const OffsetSpan span = PosixZoneRule(c.rule).spanAt(at(c.instant));
        EXPECT_EQ(text(span.begin), c.begin) << c.rule << " at " << c.instant;
        EXPECT_EQ(text(span.end), c.end) << c.rule << " at " << c.instant;
        EXPECT_EQ(span.offset, minutes{c.offsetMinutes}) << c.rule << " at " << c.instant;
    }
    for (const char* instant : {"0001-01-01T00:00:00Z", "2040-07-01T00:00:00Z", "9999-12-31T00:00:00Z"})
        EXPECT_EQ(PosixZoneRule("<+0545>-5:45").spanAt(at(instant)).offset, minutes{345});
}

TEST(PosixZoneRuleTest, RefusesMalformedRules) {
    for (const char* rule : {"", "EST", "ES5", "<+3>-3", "<+03-3", "<+0_3>-3", "EST25", "EST5:60", "EST5EDT",
                             "EST5EDT,M3.2.0", "EST5EDT,M3.2.0,", "EST5EDT,M13.2.0,M11.1.0", "EST5EDT,M3.6.0,M11.1.0",
                             "EST5EDT,M3.2.7,M11.1.0", "EST5EDT,M3.2,M11.1.0", "EST5EDT,J0,J365", "EST5EDT,366,J1",
                             "EST5EDT,M3.2.0/168,M11.1.0", "EST5EDT,M3.2.0,M11.1.0x", "EST5EDT4x,M3.2.0,M11.1.0"})
        EXPECT_THROW(PosixZoneRule{rule}, std::invalid_argument) << rule;
}

// A zone file of `version` whose local time types have the given offsets,
// with transitions to types by index and a footer holding `rule`.
struct Transition {
    std::int64_t at;
    std::uint8_t type;
};
std::string zoneFile(char version, const std::vector<std::int32_t>& offsets,
                     const std::vector<Transition>& transitions, const std::string& rule) {
    const auto bigEndian = [](std::string& out, std::uint64_t value, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(value >> (8 * i) & 0xFF);
    };
    const auto block = [&](std::string& out, int timeSize) {
        out += "TZif";
        out += version;
        out += std::string(15, '\0');
        for (std::uint64_t count : {0UL, 0UL, 0UL, transitions.size(), offsets.size(), 4UL}) bigEndian(out, count, 4);
        for (const Transition& t : transitions) bigEndian(out, static_cast<std::uint64_t>(t.at), timeSize);
        for (const Transition& t : transitions) out += static_cast<char>(t.type);
        for (std::int32_t offset : offsets) {
            bigEndian(out, static_cast<std::uint32_t>(offset), 4);
            out += std::string(2, '\0');  // standard time, abbreviation at 0
        }
        out += std::string("ZZZ", 4);
    };
    std::string file;
    block(file, 4);
    if (version == '\0') return file;
    block(file, 8);
    return file + "\n" + rule + "\n";
}

// What readZoneFileRules says it cannot follow in `bytes`, or "" when it reads them.
std::string refusalOf(const std::string& bytes) {
    try {
        readZoneFileRules(bytes);
        return "";
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
}

TEST(ZoneFileTest, ReadsTheTransitionsAndTheRuleAfterThem) {
    const std::string file =
        zoneFile('2', {-17'762, -18'000, -14'400}, {{-2'717'650'800, 1}, {2'120'108'400, 2}, {2'140'668'000, 1}},
                 "EST5EDT,M3.2.0,M11.1.0");
    const ZoneFileRules rules = readZoneFileRules(file);
    EXPECT_EQ(rules.offsetBefore, seconds{-17'762});
    ASSERT_EQ(rules.transitions.size(), 3u);
    EXPECT_EQ(text(rules.transitions[0].at), "1883-11-18T17:00:00Z");
    EXPECT_EQ(rules.transitions[0].offset, hours{-5});
    EXPECT_EQ(rules.transitions[1].offset, hours{-4});
    EXPECT_EQ(text(rules.transitions[2].at), "2037-11-01T06:00:00Z");
    EXPECT_EQ(rules.transitions[2].offset, hours{-5});
    EXPECT_EQ(rules.laterRule, "EST5EDT,M3.2.0,M11.1.0");

    const ZoneFileRules fixed = readZoneFileRules(zoneFile('4', {50'400}, {}, "<+14>-14"));
    EXPECT_TRUE(fixed.transitions.empty());
    EXPECT_EQ(fixed.offsetBefore, hours{14});
    EXPECT_EQ(fixed.laterRule, "<+14>-14");
    // A file of the first version gives no rule for later instants.
    const ZoneFileRules first = readZoneFileRules(zoneFile('\0', {0, 3600}, {{0, 1}}, ""));
    EXPECT_EQ(first.laterRule, "");
    ASSERT_EQ(first.transitions.size(), 1u);
    EXPECT_EQ(first.transitions[0].offset, hours{1});

    for (std::size_t length = 0; length < file.size(); ++length)
        EXPECT_EQ(refusalOf(file.substr(0, length)), "it is cut short") << length;
}

TEST(ZoneFileTest, SaysWhatItCannotFollow) {
    const std::string good = zoneFile('2', {0, 3600}, {{100, 1}}, "<+01>-1");
    std::string secondHeader = good;
    secondHeader[good.find("TZif", 1) + 3] = 'j';
    std::string footer = good;
    footer[good.size() - std::string("<+01>-1").size() - 2] = ' ';
    const std::pair<std::string, std::string> files[] = {
        {"TZjf" + good.substr(4), "it does not start with \"TZif\""},
        {secondHeader, "its second header does not start with \"TZif\""},
        {footer, "its footer does not start with a line feed"},
        {zoneFile('2', {}, {}, ""), "it lists no local time type"},
        {zoneFile('2', {0}, {{0, 1}}, ""), "a transition leads to a local time type it lacks"},
        {zoneFile('2', {0, 3600}, {{100, 1}, {100, 0}}, ""), "its transitions are out of order"},
        {zoneFile('2', {0, 3600}, {{200, 1}, {100, 0}}, ""), "its transitions are out of order"},
        {zoneFile('2', {0, 26 * 3600}, {{100, 1}}, ""), "an offset from UTC is out of range"},  // beyond 25:59:59
        {zoneFile('2', {-25 * 3600}, {}, ""), "an offset from UTC is out of range"},
    };
    for (const auto& [bytes, refusal] : files) EXPECT_EQ(refusalOf(bytes), refusal) << refusal;
}

}  // namespace
}  // namespace brelm
