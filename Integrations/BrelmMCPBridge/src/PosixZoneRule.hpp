#pragma once

// The rule that a zone's file in the tz database gives for every instant after
// its last listed transition: a POSIX TZ string such as
// "EST5EDT,M3.2.0,M11.1.0", with the database's extensions (names in angle
// brackets, change times from -167 to 167 hours).

#include <chrono>
#include <optional>
#include <string_view>

namespace brelm {

// A stretch of time over which a zone's offset from UTC stays the same:
// [begin, end).
struct OffsetSpan {
    std::chrono::sys_seconds begin;
    std::chrono::sys_seconds end;
    std::chrono::seconds offset;  // east of UTC
};

class PosixZoneRule {
public:
    // Throws std::invalid_argument when `text` is no such rule, also when it
    // names a daylight time without saying when it starts and ends.
    explicit PosixZoneRule(std::string_view text);

    // The stretch that holds `instant`; a rule without daylight time holds
    // one offset for all time.
    OffsetSpan spanAt(std::chrono::sys_seconds instant) const;

    // Which day of a year a change falls on.
    struct ChangeDay {
        enum class Kind { julianNoLeap, dayOfYear, weekdayOfMonth } kind;
        unsigned number = 0;   // 1-365 for julianNoLeap, 0-365 for dayOfYear
        unsigned month = 0;    // weekdayOfMonth: 1-12
        unsigned week = 0;     // 1-4, or 5 for the last such weekday
        unsigned weekday = 0;  // 0 is Sunday
    };
    struct Change {
        ChangeDay day;
        std::chrono::seconds time{};  // local wall time after the day's midnight
    };

private:
    class Reader;

    struct Daylight {
        std::chrono::seconds offset;  // east of UTC
        Change start;                 // given in standard time
        Change end;                   // given in daylight time
    };

    std::chrono::seconds standard_{};  // east of UTC
    std::optional<Daylight> daylight_;
};

}  // namespace brelm
