#pragma once

// Instants, the internet date-time form of the bridge's JSON, and named time
// zones.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace brelm {

// A point in time with sub-second precision, independent of any zone.
using Instant = std::chrono::system_clock::time_point;

// The internet date-time in UTC with whole seconds and the letter Z, for
// example 2025-01-02T03:04:05Z. A fraction of a second is dropped, never
// carried into the next second (also before 1970).
std::string formatInternetDateTime(Instant instant);
// The same, appended to `out` without a string of its own.
void appendInternetDateTime(std::string& out, Instant instant);

// Strict RFC 3339 date-time: full date, 'T', hh:mm:ss, zone designator ('Z' or
// +hh:mm / -hh:mm). A fraction of seconds is accepted only when
// `allowFraction` is true. Nothing else is accepted; returns nothing on failure.
std::optional<Instant> parseInternetDateTime(std::string_view text, bool allowFraction);

// A time zone named by its IANA identifier.
class TimeZone {
public:
    // Throws std::invalid_argument when the identifier names no zone known to ICU.
    explicit TimeZone(std::string identifier);
    static TimeZone utc() { return TimeZone(std::string("UTC")); }

    const std::string& identifier() const noexcept { return identifier_; }
    friend bool operator==(const TimeZone&, const TimeZone&) = default;

private:
    std::string identifier_;
};

}  // namespace brelm
