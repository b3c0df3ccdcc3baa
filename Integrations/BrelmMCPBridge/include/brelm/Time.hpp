#pragma once

// Instants, the internet date-time form of the bridge's JSON, and the zones
// of the system's tz database.

#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brelm {

// A point in time with sub-second precision, independent of any zone. Its
// nanoseconds reach only from 1677 to 2262.
using Instant = std::chrono::system_clock::time_point;

// An instant of any year that a request may name (0000 to 9999, and well
// beyond), exact to the nanosecond. A request's date bounds are held in it: a
// far date such as 9999-12-31 is how a caller says "no bound". Every Instant
// converts to one exactly, so a bound and an Instant compare without rounding.
struct WideInstant {
    // Whole seconds since 1970-01-01T00:00:00Z, rounded down, and the nanoseconds past them.
    std::int64_t seconds = 0;
    std::int32_t nanoseconds = 0;

    constexpr WideInstant() = default;
    constexpr WideInstant(std::int64_t wholeSeconds, std::int32_t extraNanoseconds)
        : seconds(wholeSeconds), nanoseconds(extraNanoseconds) {}
    // Implicit: every Instant is a WideInstant.
    constexpr WideInstant(Instant instant) {
        constexpr std::int64_t perSecond = 1'000'000'000;
        const std::int64_t count = std::chrono::nanoseconds(instant.time_since_epoch()).count();
        // Division truncates toward zero; before 1970 the remainder is moved up into [0, 1 s).
        seconds = count / perSecond;
        std::int64_t rest = count % perSecond;
        if (rest < 0) {
            seconds -= 1;
            rest += perSecond;
        }
        nanoseconds = static_cast<std::int32_t>(rest);
    }

    friend constexpr auto operator<=>(const WideInstant&, const WideInstant&) = default;
};

// The internet date-time in UTC with whole seconds and the letter Z, for
// example 2025-01-02T03:04:05Z. A fraction of a second is dropped, never
// carried into the next second (also before 1970).
std::string formatInternetDateTime(Instant instant);
std::string formatInternetDateTime(WideInstant instant);
// The same, appended to `out` without a string of its own.
void appendInternetDateTime(std::string& out, Instant instant);

// Strict RFC 3339 date-time: full date, 'T', hh:mm:ss, zone designator ('Z' or
// +hh:mm / -hh:mm). A fraction of seconds is accepted only when
// `allowFraction` is true. Nothing else is accepted; returns nothing on failure.
std::optional<Instant> parseInternetDateTime(std::string_view text, bool allowFraction);
// The same reading for every year that the text can spell.
std::optional<WideInstant> parseWideInternetDateTime(std::string_view text, bool allowFraction);

class ZoneRules;

// Where the system keeps its tz database (Debian's tzdata).
inline constexpr std::string_view systemZoneDatabase = "/usr/share/zoneinfo";

// A zone of the system's tz database, named by its identifier. Its rules are
// read from the zone's file when it is named, all at once, and shared by every
// copy: a copy never sees a later change of the file. "UTC" needs no file.
class TimeZone {
public:
    // Throws std::invalid_argument, naming the identifier, when the
    // identifier names no zone of the tz database in `database` (the message
    // names the folder), or the zone's file cannot be read or followed (the
    // message names the file and says why).
    explicit TimeZone(std::string identifier, std::string_view database = systemZoneDatabase);
    static TimeZone utc();

    const std::string& identifier() const noexcept { return identifier_; }

    // The first instant of calendar day `day` here: its midnight; the first
    // time after the gap when the zone skips midnight that day; the earlier
    // of two midnights; and where the zone skips the whole day, the first
    // instant of the day after.
    WideInstant firstInstantOf(std::chrono::year_month_day day) const;

    friend bool operator==(const TimeZone& a, const TimeZone& b) noexcept { return a.identifier_ == b.identifier_; }

private:
    std::string identifier_;
    std::shared_ptr<const ZoneRules> rules_;
};

}  // namespace brelm
