// The read service's "start"/"end" readers, against readings of their own:
// the text is read here by the position of its characters, and a calendar
// date's day in the library's zone comes from the C library, which reads the
// system's tz database with code of its own.
//
// A text is read exactly when it is a real calendar day "yyyy-MM-dd" (year 1
// on) or an internet date-time of such a day with its zone designator. A
// calendar date is read as the first instant of that day in the library's
// zone: the second before it lies in an earlier day, and the instant in that
// day or, where the zone skips that day whole, in a later one. A date-time is
// the instant its fields name. Nothing but a refusal of the request ever
// leaves the reader.
//
// The first byte picks the library's zone, the rest is the parameter's text.

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "FuzzCheck.hpp"
#include "brelm/ReadService.hpp"

namespace {

using namespace brelm;
using namespace std::chrono;
using fuzz::check;

// Zones with fixed, odd and historically shifting offsets, zones whose
// daylight-saving changes fell at midnight, a zone that skipped a day, and
// zones whose rules changed after 2022 or change an hour before midnight.
constexpr std::array<const char*, 10> zones{"UTC",           "Europe/Berlin",      "America/New_York",
                                            "Asia/Kathmandu", "Australia/Lord_Howe", "Pacific/Apia",
                                            "America/Sao_Paulo", "Asia/Beirut",      "America/Nuuk",
                                            "America/Mexico_City"};

// A calendar day with astronomical year numbers: year 0 comes before year 1.
using Day = std::tuple<long, unsigned, unsigned>;

std::optional<unsigned> digits(std::string_view text, std::size_t at, std::size_t count) {
    unsigned value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value;
}

// "yyyy-MM-dd" at the start of `text`, a real day of year 1 or later.
std::optional<year_month_day> calendarDay(std::string_view text) {
    const auto y = digits(text, 0, 4), m = digits(text, 5, 2), d = digits(text, 8, 2);
    if (!y || !m || !d || text.size() < 10 || text[4] != '-' || text[7] != '-' || *y == 0) return std::nullopt;
    const year_month_day day{year{static_cast<int>(*y)}, month{*m}, std::chrono::day{*d}};
    if (!day.ok()) return std::nullopt;
    return day;
}

// yyyy-MM-ddThh:mm:ss, a fraction, and Z or +hh:mm / -hh:mm: the instant it names.
std::optional<WideInstant> dateTime(std::string_view text) {
    const auto day = calendarDay(text);
    const auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    if (!day || !hour || !minute || !second || text.size() < 20 || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || *hour > 23 || *minute > 59 || *second > 59)
        return std::nullopt;
    std::size_t at = 19;
    std::int64_t nanoseconds = 0;
    if (text[at] == '.') {
        const std::size_t first = ++at;
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
            if (at - first < 9) nanoseconds = nanoseconds * 10 + (text[at] - '0');
        if (at == first) return std::nullopt;
        for (std::size_t count = at - first; count < 9; ++count) nanoseconds *= 10;
    }
    std::int64_t offset = 0;
    if (text.substr(at) != "Z") {
        const auto offsetHour = digits(text, at + 1, 2), offsetMinute = digits(text, at + 4, 2);
        if (text.size() != at + 6 || (text[at] != '+' && text[at] != '-') || text[at + 3] != ':' || !offsetHour ||
            !offsetMinute || *offsetHour > 23 || *offsetMinute > 59)
            return std::nullopt;
        offset = (text[at] == '-' ? -1 : 1) * static_cast<std::int64_t>(*offsetHour * 3600 + *offsetMinute * 60);
    }
    const std::int64_t wall = sys_days{*day}.time_since_epoch().count() * std::int64_t{86400} + *hour * 3600 +
                              *minute * 60 + *second;
    return WideInstant(wall - offset, static_cast<std::int32_t>(nanoseconds));
}

// The calendar day of `seconds` in `zone`, from the C library's reading of
// the zone's file.
Day dayOf(std::int64_t seconds, const char* zone) {
    const std::string variable = std::string(":") + zone;
    ::setenv("TZ", variable.c_str(), 1);
    ::tzset();
    const std::time_t time = seconds;
    std::tm fields{};
    check(::localtime_r(&time, &fields) != nullptr, "the C library places every instant in its zone");
    return {static_cast<long>(fields.tm_year) + 1900, static_cast<unsigned>(fields.tm_mon) + 1,
            static_cast<unsigned>(fields.tm_mday)};
}

void checkCalendarDate(year_month_day text, WideInstant instant, const char* zone) {
    const Day wanted{static_cast<int>(text.year()), static_cast<unsigned>(text.month()),
                     static_cast<unsigned>(text.day())};
    check(instant.nanoseconds == 0, "a day starts at a whole second");
    check(dayOf(instant.seconds - 1, zone) < wanted, "the second before an accepted date's instant is an earlier day");
    check(dayOf(instant.seconds, zone) >= wanted, "an accepted date's instant lies in that day or after a skipped day");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const char* zone = zones[data[0] % zones.size()];
    const std::string text(fuzz::textOf(data + 1, size - 1));
    const std::optional<year_month_day> day = text.size() == 10 ? calendarDay(text) : std::nullopt;
    const std::optional<WideInstant> named = day ? std::nullopt : dateTime(text);

    const JSONObject params{{"start", JSON(text)}};
    std::optional<WideInstant> instant;
    try {
        instant = ReadService::date("start", params, TimeZone(zone));
    } catch (const BridgeError& error) {
        check(error.failure() == BridgeFailure::invalidRequest, "a date is refused only as an invalid request");
        check(!day && !named, "a calendar date or an internet date-time of a real day is read");
        return 0;
    }
    check(instant.has_value(), "a present date is read or refused");
    check(day || named, "only a calendar date or an internet date-time is read");
    if (day) {
        checkCalendarDate(*day, *instant, zone);
    } else {
        check(*instant == *named, "an accepted date-time is the instant its fields name");
        if (text.ends_with('Z') && text.find('.') == std::string::npos)
            check(formatInternetDateTime(*instant) == text, "a whole-second UTC date-time formats back to the same text");
    }
    return 0;
}
