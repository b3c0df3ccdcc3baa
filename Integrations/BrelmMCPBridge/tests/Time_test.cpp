/*
 * Checks brelm's time helpers. Instants are formatted as whole-second UTC internet date-times, and
 * such texts are parsed strictly, with an optional fraction and any numeric offset. WideInstant
 * reaches past the years an Instant can hold, and TimeZone loads zones from the system's tz
 * database or from a folder the test owns. ZoneDatabase makes that folder, zoneFileListing writes
 * minimal TZif files into it, and loadFailure runs each load on its own thread so a load stuck
 * opening a FIFO fails the test instead of hanging it. Expected texts and messages are compared
 * exactly, so any change to parsing rules or error wording must be matched here.
 */
#include "brelm/Time.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestSupport.hpp"
#include "Waiting.hpp"
#include "brelm/UniqueFd.hpp"

namespace {

using namespace brelm;
using namespace std::chrono;

// Adds the time of day to the start of the civil day as durations, so hours, minutes or seconds
// past their usual range would carry into the next unit rather than be refused.
Instant utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

// Formatting floors to the second: 900 ms after 03:04:05 still prints :05, and Instant::min() and
// max() pin the printable range of the nanosecond clock to the two dates listed last.
TEST(TimeFormat, WholeSecondsInUTC) {
    struct Case {
        Instant instant;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {utc(2025, 1, 2, 3, 4, 5), "2025-01-02T03:04:05Z"},
        {utc(2025, 1, 2, 3, 4, 5) + milliseconds{900}, "2025-01-02T03:04:05Z"},  // dropped, not rounded
        {utc(2025, 12, 31, 23, 59, 59) + nanoseconds{999'999'999}, "2025-12-31T23:59:59Z"},
        {Instant{}, "1970-01-01T00:00:00Z"},
        {Instant{} - nanoseconds{1}, "1969-12-31T23:59:59Z"},  // floor before 1970, not toward zero
        {utc(1969, 7, 20, 20, 17, 40) + milliseconds{500}, "1969-07-20T20:17:40Z"},
        {utc(2024, 2, 29, 0, 0, 0), "2024-02-29T00:00:00Z"},
        {utc(2000, 10, 9, 10, 10, 10), "2000-10-09T10:10:10Z"},
        {Instant::min(), "1677-09-21T00:12:43Z"},  // the earliest and latest instants
        {Instant::max(), "2262-04-11T23:47:16Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatInternetDateTime(c.instant), c.expected);
}

TEST(TimeParse, AcceptsInternetDateTimes) {
    struct Case {
        std::string text;
        bool allowFraction;
        Instant expected;
    };
    const Instant base = utc(2025, 3, 1, 10, 0, 0);
    const std::vector<Case> cases = {
        {"2025-03-01T10:00:00Z", false, base},
        {"2025-03-01T10:00:00Z", true, base},
        {"2025-03-01T10:00:00+02:00", false, base - hours{2}},
        {"2025-03-01T10:00:00-05:30", false, base + hours{5} + minutes{30}},
        {"2025-03-01T10:00:00+00:00", false, base},
        {"2025-03-01T10:00:00-00:00", false, base},
        {"2025-03-01T00:30:00+01:00", false, utc(2025, 2, 28, 23, 30, 0)},
        {"2025-03-01T10:00:00.250Z", true, base + milliseconds{250}},
        {"2025-03-01T10:00:00.5+01:00", true, base - hours{1} + milliseconds{500}},
        {"2025-03-01T10:00:00.123456789Z", true, base + nanoseconds{123456789}},
        {"2025-03-01T10:00:00.1234567891234Z", true, base + nanoseconds{123456789}},  // beyond 9 digits dropped
        {"2024-02-29T12:00:00Z", false, utc(2024, 2, 29, 12, 0, 0)},
        {"2000-02-29T00:00:00Z", false, utc(2000, 2, 29, 0, 0, 0)},
        {"1969-12-31T23:59:59Z", false, Instant{} - seconds{1}},
        {"2025-12-31T23:59:59Z", false, utc(2025, 12, 31, 23, 59, 59)},
    };
    // Each case is checked through both parsers, so they must agree wherever an Instant can hold
    // the result.
    for (const auto& c : cases) {
        const auto parsed = parseInternetDateTime(c.text, c.allowFraction);
        ASSERT_TRUE(parsed.has_value()) << c.text;
        // A +02:00 offset means local time runs two hours ahead of UTC, so 10:00+02:00 is 08:00Z,
        // base minus two hours, and 00:30+01:00 falls back into 28 February.
        EXPECT_EQ(*parsed, c.expected) << c.text;
        EXPECT_EQ(parseWideInternetDateTime(c.text, c.allowFraction), WideInstant(c.expected)) << c.text;
    }
}

// Each case breaks one rule: a fraction without permission, a missing or lower-case designator, an
// impossible date (1900 is a century year and no leap year), a field out of range, a wrong field
// width, a space around the text, a trailing character, a year an Instant cannot hold, or a
// non-ASCII digit.
TEST(TimeParse, RefusesEverythingElse) {
    struct Case {
        std::string text;
        bool allowFraction;
    };
    const std::vector<Case> cases = {
        {"2025-03-01T10:00:00.250Z", false},  // fraction without permission
        {"2025-03-01T10:00:00", true},        // no zone designator
        {"2025-02-30T10:00:00Z", true},
        {"2023-02-29T10:00:00Z", true},
        {"1900-02-29T10:00:00Z", true},
        {"2025-13-01T10:00:00Z", true},
        {"2025-00-01T10:00:00Z", true},
        {"2025-03-00T10:00:00Z", true},
        {"2025-03-01T24:00:00Z", true},
        {"2025-03-01T10:60:00Z", true},
        {"2025-03-01T10:00:60Z", true},
        {"2025-03-01t10:00:00Z", true},
        {"2025-03-01T10:00:00z", true},
        {"2025-03-01 10:00:00Z", true},
        {" 2025-03-01T10:00:00Z", true},
        {"2025-03-01T10:00:00Z ", true},
        {"2025-03-01T10:00:00.Z", true},
        {"2025-03-01T10:00:00+0200", true},
        {"2025-03-01T10:00:00+02", true},
        {"2025-03-01T10:00:00+24:00", true},
        {"2025-03-01T10:00:00+02:60", true},
        {"2025-3-01T10:00:00Z", true},
        {"2025-03-01T1:00:00Z", true},
        {"25-03-01T10:00:00Z", true},
        {"2025-03-01", true},
        {"2025-03-01T10:00Z", true},
        {"", true},
        {"0001-01-01T00:00:00Z", true},  // outside the range of an instant
        {"9999-12-31T23:59:59Z", true},
        {"2025-03-01T10:00:00ZZ", true},
        {"\xEF\xBC\x92\x30\x32\x35-03-01T10:00:00Z", true},  // a fullwidth digit
    };
    // The parser must report all of these as an empty result; a throw would fail the test as well.
    for (const auto& c : cases) EXPECT_FALSE(parseInternetDateTime(c.text, c.allowFraction)) << c.text;
}

// Only whole-second texts in Z round-trip, since formatting drops any fraction and writes UTC.
TEST(TimeParse, FormatRoundTrip) {
    for (const std::string text : {"2025-01-02T03:04:05Z", "1970-01-01T00:00:00Z", "1950-06-15T12:34:56Z"}) {
        const auto parsed = parseInternetDateTime(text, false);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(formatInternetDateTime(*parsed), text);
    }
}

// WideInstant must order and compare exactly like the Instant it wraps, checked over every pair of
// seven ascending values around the epoch and at both ends of Instant's range.
TEST(WideInstant, HoldsEveryInstantExactlyAndInOrder) {
    const std::vector<Instant> ascending = {
        Instant::min(), Instant{} - seconds{1} - nanoseconds{1}, Instant{} - seconds{1}, Instant{} - nanoseconds{1},
        Instant{},      Instant{} + nanoseconds{1},             Instant::max(),
    };
    for (std::size_t i = 0; i < ascending.size(); ++i) {
        for (std::size_t j = 0; j < ascending.size(); ++j) {
            EXPECT_EQ(WideInstant(ascending[i]) < WideInstant(ascending[j]), i < j) << i << " " << j;
            EXPECT_EQ(WideInstant(ascending[i]) == WideInstant(ascending[j]), i == j) << i << " " << j;
        }
    }
    // The nanosecond part stays between 0 and 999,999,999, so one nanosecond before the epoch is
    // -1 seconds plus 999,999,999 nanoseconds, not 0 seconds minus one.
    EXPECT_EQ(WideInstant(Instant{} - nanoseconds{1}), WideInstant(-1, 999'999'999));
    EXPECT_EQ(formatInternetDateTime(WideInstant(Instant::min())), formatInternetDateTime(Instant::min()));

    // Beyond the years of an Instant.
    for (const std::string text : {"9999-12-31T23:59:59Z", "0001-01-01T00:00:00Z", "2262-04-12T00:00:00Z"}) {
        // 2262-04-12T00:00:00Z is the first whole day past Instant::max(), so it, like years 1 and
        // 9999, parses only as a WideInstant.
        const auto wide = parseWideInternetDateTime(text, false);
        ASSERT_TRUE(wide) << text;
        EXPECT_EQ(formatInternetDateTime(*wide), text);
        EXPECT_FALSE(parseInternetDateTime(text, false)) << text;
    }
}

// Aliases such as US/Eastern keep the identifier they were given; two zones built from the same
// identifier compare equal and different identifiers do not.
TEST(TimeZoneIdentifier, KnownZonesKeepTheirIdentifier) {
    for (const std::string id : {"Europe/Zurich", "America/New_York", "UTC", "Asia/Kolkata", "US/Eastern", "Etc/GMT+5"})
        EXPECT_EQ(TimeZone(id).identifier(), id);
    EXPECT_EQ(TimeZone::utc().identifier(), "UTC");
    EXPECT_EQ(TimeZone("Europe/Zurich"), TimeZone("Europe/Zurich"));
    EXPECT_FALSE(TimeZone("Europe/Zurich") == TimeZone("Europe/Berlin"));
}

TEST(TimeZoneIdentifier, UnknownZonesAreRefused) {
    // Judged by the system's tz database: a folder of it, a file of it that
    // is no zone, and a path that leads to a zone but is no name of one.
    for (const std::string id : {"", "Mars/Olympus_Mons", "Etc/Unknown", "Europe/Zurich ", "\xFF", "Europe", "zone.tab",
                                 "../zoneinfo/UTC"})
        EXPECT_THROW(TimeZone{id}, std::invalid_argument) << id;
    // Files of the database that are no zone a library can be in: the same
    // zones in other forms, the placeholder of an unset clock, and paths
    // that reach a zone's file by another spelling.
    for (const std::string id : {"posix/Europe/Berlin", "right/Europe/Berlin", "posixrules", "Factory", "/UTC",
                                 "Europe//Berlin", "./UTC", "Europe/Berlin/"})
        EXPECT_THROW(TimeZone{id}, std::invalid_argument) << id;
}

// A tz database folder of this test's own, removed afterwards.
class ZoneDatabase {
public:
    // mkdtemp rewrites the trailing XXXXXX in place, hence the mutable string passed through
    // data(); on a null return the constructor throws, so no destructor tries to remove a folder
    // that was never made.
    ZoneDatabase() {
        std::string pattern = (std::filesystem::temp_directory_path() / "brelm-zones.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        folder_ = pattern;
    }
    // Removes the folder with every zone file the test wrote; copying is deleted so that only one
    // object removes it.
    ~ZoneDatabase() { std::filesystem::remove_all(folder_); }
    ZoneDatabase(const ZoneDatabase&) = delete;
    ZoneDatabase& operator=(const ZoneDatabase&) = delete;

    const std::string& folder() const { return folder_; }

    // Puts `bytes` in place of the zone's file at once, as a tzdata upgrade does.
    void replace(const std::string& zone, const std::string& bytes) const {
        // Zone names with slashes become subfolders, created here before the file is written.
        const std::filesystem::path path = std::filesystem::path(folder_) / zone;
        std::filesystem::create_directories(path.parent_path());
        const std::filesystem::path fresh = path.string() + ".new";
        // The temporary stream is flushed and closed at the end of this statement, before the
        // rename reads the file.
        std::ofstream(fresh, std::ios::binary) << bytes;
        // Renaming within one folder swaps the file whole, so a reader sees either the old
        // contents or the new, never a partial write.
        std::filesystem::rename(fresh, path);
    }

private:
    std::string folder_;
};

// A zone file that lists offset `listedHours` from 1970 to its last
// transition at the start of 2038 (as files written for 32-bit readers end),
// and gives `laterRule` after it.
std::string zoneFileListing(int listedHours, const std::string& laterRule) {
    // Appends the lowest `bytes` bytes of value, most significant first, the byte order TZif uses
    // for counts and times.
    const auto bigEndian = [](std::string& out, std::uint64_t value, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(value >> (8 * i) & 0xFF);
    };
    // Two transitions, at the epoch and at the start of 2038, both to the single local time type.
    const std::vector<std::int64_t> transitions = {0, 2'145'916'800};
    // One TZif data block: magic and version with 15 reserved bytes, six counts, the transition
    // times at timeSize bytes each, one type index per transition, one 6-byte type record and the
    // abbreviation bytes.
    const auto block = [&](std::string& out, int timeSize) {
        out += "TZif2" + std::string(15, '\0');
        // In TZif order these count UT indicators, standard/wall indicators, leap seconds,
        // transitions, types and abbreviation bytes: here 2 transitions, 1 type and 4 abbreviation
        // bytes.
        for (std::uint64_t count : {0UL, 0UL, 0UL, transitions.size(), 1UL, 4UL}) bigEndian(out, count, 4);
        for (std::int64_t t : transitions) bigEndian(out, static_cast<std::uint64_t>(t), timeSize);
        out += std::string(transitions.size(), '\0');  // every transition to the one type
        // The type's offset in seconds, e.g. 2 hours gives 7200; the two zero bytes that follow
        // are the not-DST flag and the abbreviation index.
        bigEndian(out, static_cast<std::uint32_t>(listedHours * 3600), 4);
        out += std::string(2, '\0');
        // Taking 4 characters keeps the terminating null, matching the 4 abbreviation bytes
        // counted above.
        out += std::string("ZZZ", 4);
    };
    std::string file;
    // A version 2 file carries a 32-bit block followed by a 64-bit one, and then the footer rule
    // between line feeds, which governs times past the last transition.
    block(file, 4);
    block(file, 8);
    return file + "\n" + laterRule + "\n";
}

// The UTC instant at which local midnight opening year y falls in the zone.
std::string firstInstantText(const TimeZone& zone, int y) {
    return formatInternetDateTime(zone.firstInstantOf(year{y} / January / 1));
}

TEST(TimeZoneDatabase, AZoneFollowsOneVersionOfItsFileBeforeAndAfterTheLastListedChange) {
    const ZoneDatabase database;
    database.replace("Test/Zone", zoneFileListing(2, "<+02>-2"));
    // Each TimeZone must keep the version of the file it loaded: `before` still gives +2 after the
    // file is replaced with the +3 one.
    const TimeZone before("Test/Zone", database.folder());
    database.replace("Test/Zone", zoneFileListing(3, "<+03>-3"));
    const TimeZone after("Test/Zone", database.folder());

    // 2030 lies before the file's last transition, 2040 after it.
    EXPECT_EQ(firstInstantText(before, 2030), "2029-12-31T22:00:00Z");
    // 2040 is past the last listed transition, so this offset comes from the footer rule, written
    // to agree with the listed one; at +2 local midnight is 22:00Z the day before.
    EXPECT_EQ(firstInstantText(before, 2040), "2039-12-31T22:00:00Z");
    EXPECT_EQ(firstInstantText(after, 2030), "2029-12-31T21:00:00Z");
    EXPECT_EQ(firstInstantText(after, 2040), "2039-12-31T21:00:00Z");
}

// UTC loads from an empty folder and maps every year's first local instant to midnight UTC, even
// years 1 and 9999; only the text after the year is compared.
TEST(TimeZoneDatabase, UTCNeedsNoFileAndAMissingZoneNamesTheFolder) {
    const ZoneDatabase empty;
    const TimeZone utc("UTC", empty.folder());
    for (int y : {1, 1970, 2025, 2040, 9999})
        EXPECT_EQ(firstInstantText(utc, y).substr(4), "-01-01T00:00:00Z") << y;
    // 1,740,787,200 whole seconds after the epoch is the instant the test expects for the start of
    // 1 March 2025 in UTC.
    EXPECT_EQ(TimeZone::utc().firstInstantOf(year{2025} / March / 1), WideInstant(1'740'787'200, 0));

    // Only the name the bridge itself uses stands without a file; UTC's
    // other names are the database's to give.
    for (const std::string id : {"Europe/Berlin", "Etc/UTC", "Zulu"}) {
        try {
            TimeZone zone(id, empty.folder());
            ADD_FAILURE() << id << " accepted";
        } catch (const std::invalid_argument& error) {
            // The message names both the identifier and the folder searched, and must match word
            // for word.
            EXPECT_EQ(std::string(error.what()),
                      "unknown time zone: " + id + " (no zone file of that name in " + empty.folder() + ")");
        }
    }
}

// The message that loading `zone` from `database` fails with, or "" when it
// loads. A load still busy after the tests' patience fails the test, and is
// let go by opening the zone's path for writing, which ends an opening that
// waits for a FIFO's writer.
std::string loadFailure(const std::string& zone, const std::string& database) {
    // The task captures zone and database by reference; the function never returns before the task
    // ends, since even the timeout branch waits for it and get() blocks.
    auto load = std::async(std::launch::async, [&] {
        try {
            (void)TimeZone(zone, database);
            return std::string();
        } catch (const std::invalid_argument& error) {
            return std::string(error.what());
        }
    });
    if (load.wait_for(brelm::testing::patience) == std::future_status::timeout) {
        ADD_FAILURE() << zone << ": still loading after " << brelm::testing::patience.count() << " seconds";
        const std::string path = database + "/" + zone;
        // A non-blocking open for writing succeeds only while a reader is waiting on the FIFO, so
        // it is retried every 10 ms; the temporary UniqueFd takes the descriptor and is gone by
        // the end of the statement.
        while (load.wait_for(milliseconds{10}) == std::future_status::timeout)
            UniqueFd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }
    return load.get();
}

// The same, for a user whom permissions hold back: run as the unprivileged
// test user when this test runs as root. Returns whether the message is
// `expected`.
bool failsAsUnprivilegedWith(const std::string& zone, const std::string& database, const std::string& expected) {
    // Mode 0 already stops a non-root user, so the load runs in place; root passes file permission
    // checks, so it must load in a child running as another user.
    if (::geteuid() != 0) return loadFailure(zone, database) == expected;
    return brelm::testing::runAsForeignUser([&] {
               std::string failure = loadFailure(zone, database);
               // The child reports only through its exit status, so a wrong message is written to
               // stderr for the test log.
               if (failure == expected) return 0;
               std::fprintf(stderr, "%s\n", failure.c_str());
               return 1;
           }) == 0;
}

TEST(TimeZoneDatabase, SaysWhyAZoneIsRefusedAndNeverWaitsForAFile) {
    const ZoneDatabase database;
    const std::string& folder = database.folder();
    const std::filesystem::path root = folder;
    // The first 1000 bytes of the system's Europe/Berlin file start like a valid zone file but end
    // early; the size check makes sure the real file is longer than that cut.
    std::ifstream berlin(std::string(systemZoneDatabase) + "/Europe/Berlin", std::ios::binary);
    const std::string berlinStart(std::istreambuf_iterator<char>(berlin), {});
    ASSERT_GT(berlinStart.size(), 1000u);
    database.replace("X/Zone", zoneFileListing(2, "<+02>-2"));
    std::filesystem::create_directories(root / "X/Dir");
    ASSERT_EQ(::mkfifo((root / "X/Fifo").c_str(), 0600), 0);
    brelm::testing::makeSocketFile(root / "X/Socket");
    // Link targets are relative to X: LinkToFifo reaches the FIFO, Link a valid zone, and Loop
    // points to itself.
    std::filesystem::create_symlink("Fifo", root / "X/LinkToFifo");
    std::filesystem::create_symlink("Zone", root / "X/Link");
    std::filesystem::create_symlink("Loop", root / "X/Loop");
    database.replace("X/Large", "");
    // One byte past 1 MiB, just over the 1,048,576-byte limit the expected message names.
    std::filesystem::resize_file(root / "X/Large", (1 << 20) + 1);
    database.replace("X/Corrupt", berlinStart.substr(0, 1000));
    // A valid body with EST5EDT as its footer, a rule this reader refuses as malformed.
    database.replace("X/BadRule", zoneFileListing(2, "EST5EDT"));

    const std::string missing = " (no zone file of that name in " + folder + ")";
    const std::string notAZoneFile = " is not a zone file this reader can follow: ";
    // Control characters in a name are shown as \xNN so the message stays on one line;
    // X/Zone/Below counts as missing because a file holds no zone below it.
    const std::pair<std::string, std::string> cases[] = {
        {"X/Link", ""},  // a link to a zone, as the database holds many
        {"X/Missing", "unknown time zone: X/Missing" + missing},
        {"X/Zone/Below", "unknown time zone: X/Zone/Below" + missing},
        {"X/New\nLine\x7f", "unknown time zone: X/New\\x0aLine\\x7f" + missing},  // shown on one line
        {"X/Fifo", "unknown time zone: X/Fifo (" + folder + "/X/Fifo is not a regular file)"},
        {"X/LinkToFifo", "unknown time zone: X/LinkToFifo (" + folder + "/X/LinkToFifo is not a regular file)"},
        {"X/Dir", "unknown time zone: X/Dir (" + folder + "/X/Dir is not a regular file)"},
        {"X/Socket", "unknown time zone: X/Socket (" + folder + "/X/Socket is not a regular file)"},
        {"X/Large", "unknown time zone: X/Large (" + folder + "/X/Large is larger than 1048576 bytes)"},
        {"X/Loop",
         "unknown time zone: X/Loop (" + folder + "/X/Loop cannot be read: Too many levels of symbolic links)"},
        {"X/Corrupt", "unknown time zone: X/Corrupt (" + folder + "/X/Corrupt" + notAZoneFile + "it is cut short)"},
        {"X/BadRule",
         "unknown time zone: X/BadRule (" + folder + "/X/BadRule" + notAZoneFile + "its footer rule is malformed)"},
    };
    // Every load goes through loadFailure, so if the FIFO cases block the test fails rather than
    // hangs.
    for (const auto& [zone, expected] : cases) EXPECT_EQ(loadFailure(zone, folder), expected) << zone;

    database.replace("X/Unreadable", zoneFileListing(2, "<+02>-2"));
    ASSERT_EQ(::chmod((root / "X/Unreadable").c_str(), 0), 0);
    // mkdtemp made the folder 0700; 0755 lets the unprivileged user reach the file, so the load
    // fails on reading it and not on the path.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    EXPECT_TRUE(failsAsUnprivilegedWith("X/Unreadable", folder,
                                        "unknown time zone: X/Unreadable (" + folder +
                                            "/X/Unreadable cannot be read: Permission denied)"));
}

}  // namespace
