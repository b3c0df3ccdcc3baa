/*
 * Parses and formats internet date-time text: four-digit year, month, day, 'T', hours, minutes,
 * seconds, an optional fraction, and then 'Z' or a ±HH:MM offset. Small readers share one
 * position, advance it only on a match and return false otherwise. The wide parser first matches
 * the whole text, then checks the calendar, then turns wall time into UTC seconds by subtracting
 * the offset. The narrow parser keeps only results the clock's duration can hold. Formatting
 * always writes UTC with 'Z' and drops any fraction.
 */
#include "brelm/Time.hpp"

#include <cstdint>
#include <cstdio>

namespace brelm {

namespace {

using namespace std::chrono;

// Reads exactly `count` ASCII digits at `position` and advances past them.
bool readDigits(std::string_view text, size_t& position, size_t count, int& value) {
    // The length is checked first; a non-digit later on fails with position unmoved, though value
    // may hold a partial number.
    if (position + count > text.size()) return false;
    value = 0;
    for (size_t i = 0; i < count; ++i) {
        const char c = text[position + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    position += count;
    return true;
}

bool readLiteral(std::string_view text, size_t& position, char expected) {
    if (position >= text.size() || text[position] != expected) return false;
    ++position;
    return true;
}

// A fraction of a second as nanoseconds; digits beyond the ninth are read and dropped.
bool readFraction(std::string_view text, size_t& position, int64_t& nanoseconds) {
    nanoseconds = 0;
    size_t digits = 0;
    for (; position < text.size() && text[position] >= '0' && text[position] <= '9'; ++position, ++digits)
        if (digits < 9) nanoseconds = nanoseconds * 10 + (text[position] - '0');
    if (digits == 0) return false;
    // Pads to nanoseconds, so ".25" reads 25 and becomes 250000000.
    for (; digits < 9; ++digits) nanoseconds *= 10;
    return true;
}

// The zone designator as seconds east of UTC.
bool readOffset(std::string_view text, size_t& position, int64_t& offsetSeconds) {
    if (readLiteral(text, position, 'Z')) {
        offsetSeconds = 0;
        return true;
    }
    if (position >= text.size() || (text[position] != '+' && text[position] != '-')) return false;
    const int sign = text[position++] == '-' ? -1 : 1;
    int hours = 0, minutes = 0;
    if (!readDigits(text, position, 2, hours) || !readLiteral(text, position, ':') ||
        !readDigits(text, position, 2, minutes))
        return false;
    if (hours > 23 || minutes > 59) return false;
    // "+05:30" gives 19800 and "-01:00" gives -3600; "-00:00" gives 0, the same as 'Z'.
    offsetSeconds = sign * (hours * 3600 + minutes * 60);
    return true;
}

// Seconds since the epoch plus nanoseconds as an Instant, when the clock can hold it.
std::optional<Instant> makeInstant(int64_t seconds, int64_t nanoseconds) {
    // Keeps one second inside each end of the duration's range, so adding under a second of
    // nanoseconds cannot overflow it.
    constexpr int64_t maxSeconds = duration_cast<std::chrono::seconds>(Instant::duration::max()).count() - 1;
    constexpr int64_t minSeconds = duration_cast<std::chrono::seconds>(Instant::duration::min()).count() + 1;
    if (seconds > maxSeconds || seconds < minSeconds) return std::nullopt;
    return Instant(duration_cast<Instant::duration>(std::chrono::seconds(seconds) +
                                                    std::chrono::nanoseconds(nanoseconds)));
}

// The fields of `wholeSeconds` in UTC, appended to `out`.
void appendWholeSeconds(std::string& out, sys_seconds wholeSeconds) {
    const auto day = floor<days>(wholeSeconds);
    const year_month_day date{day};
    // The time since the floored midnight is never negative, even before 1970.
    const hh_mm_ss time{wholeSeconds - day};
    const int yearValue = static_cast<int>(date.year());
    const auto hour = static_cast<int>(time.hours().count());
    const auto minute = static_cast<int>(time.minutes().count());
    const auto second = static_cast<int>(time.seconds().count());
    if (yearValue < 0 || yearValue > 9999) {
        // Beyond the four digits of the internet date-time; written all the same.
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", yearValue,
                      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), hour, minute, second);
        out += buffer;
        return;
    }
    // Every item of every request signature passes here, so the digits are
    // written directly into `out` rather than through a format string or a
    // string of their own.
    const std::size_t start = out.size();
    // A fixed-width template whose digit pairs start at 0, 2, 5, 8, 11, 14 and 17; put2 overwrites
    // them in place.
    out += "0000-00-00T00:00:00Z";
    const auto put2 = [&](std::size_t at, unsigned value) {
        out[start + at] = static_cast<char>('0' + value / 10);
        out[start + at + 1] = static_cast<char>('0' + value % 10);
    };
    // Year 2024 is written as the pairs 20 and 24.
    put2(0, static_cast<unsigned>(yearValue) / 100);
    put2(2, static_cast<unsigned>(yearValue) % 100);
    put2(5, static_cast<unsigned>(date.month()));
    put2(8, static_cast<unsigned>(date.day()));
    put2(11, static_cast<unsigned>(hour));
    put2(14, static_cast<unsigned>(minute));
    put2(17, static_cast<unsigned>(second));
}

}  // namespace

std::string formatInternetDateTime(Instant instant) {
    std::string text;
    appendInternetDateTime(text, instant);
    return text;
}

void appendInternetDateTime(std::string& out, Instant instant) {
    // floor, not duration_cast: before 1970 truncation toward zero would carry
    // a fraction up into the next second.
    appendWholeSeconds(out, floor<seconds>(instant));
}

std::string formatInternetDateTime(WideInstant instant) {
    std::string text;
    // Writes seconds that Instant may not hold; the nanoseconds are not written.
    appendWholeSeconds(text, sys_seconds(seconds(instant.seconds)));
    return text;
}

std::optional<Instant> parseInternetDateTime(std::string_view text, bool allowFraction) {
    const std::optional<WideInstant> instant = parseWideInternetDateTime(text, allowFraction);
    if (!instant) return std::nullopt;
    // Valid text whose instant lies outside the clock's range gives nullopt here, though the wide
    // parser accepts it.
    return makeInstant(instant->seconds, instant->nanoseconds);
}

std::optional<WideInstant> parseWideInternetDateTime(std::string_view text, bool allowFraction) {
    size_t position = 0;
    int yearValue = 0, monthValue = 0, dayValue = 0, hour = 0, minute = 0, second = 0;
    if (!readDigits(text, position, 4, yearValue) || !readLiteral(text, position, '-') ||
        !readDigits(text, position, 2, monthValue) || !readLiteral(text, position, '-') ||
        !readDigits(text, position, 2, dayValue))
        return std::nullopt;
    if (!readLiteral(text, position, 'T')) return std::nullopt;
    if (!readDigits(text, position, 2, hour) || !readLiteral(text, position, ':') ||
        !readDigits(text, position, 2, minute) || !readLiteral(text, position, ':') ||
        !readDigits(text, position, 2, second))
        return std::nullopt;

    int64_t nanoseconds = 0;
    if (position < text.size() && text[position] == '.') {
        // With allowFraction false, any '.' after the seconds rejects the text.
        if (!allowFraction) return std::nullopt;
        ++position;
        if (!readFraction(text, position, nanoseconds)) return std::nullopt;
    }
    int64_t offsetSeconds = 0;
    // Any character left after the zone designator rejects the text.
    if (!readOffset(text, position, offsetSeconds) || position != text.size()) return std::nullopt;

    const year_month_day date{year{yearValue}, month{static_cast<unsigned>(monthValue)},
                              day{static_cast<unsigned>(dayValue)}};
    // The range checks wait until the whole text has matched; date.ok() rejects days such as
    // February 30, and a seconds value of 60 is refused.
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;

    // For 1970-01-02T00:00:00+01:00: day 1 gives 86400, and subtracting the 3600-second offset at
    // the next line gives 82800.
    const int64_t localSeconds = sys_days{date}.time_since_epoch().count() * int64_t{86400} + hour * 3600 +
                                 minute * 60 + second;
    // readFraction caps nanoseconds below 1000000000, so it fits in 32 bits.
    return WideInstant(localSeconds - offsetSeconds, static_cast<std::int32_t>(nanoseconds));
}

}  // namespace brelm
