// The read service's "start"/"end" readers. A calendar date it accepts is
// read as the first instant of that day in the library's zone: the instant
// formats back to the same date there, and a millisecond earlier is another
// day. A date-time it accepts is the instant the strict reader gives, and one
// in UTC without a fraction formats back to the same text. Nothing but a
// refusal of the request ever leaves the reader.
//
// The first byte picks the library's zone, the rest is the parameter's text.

#include <array>
#include <chrono>
#include <memory>
#include <string>

#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "FuzzCheck.hpp"
#include "brelm/ReadService.hpp"

namespace {

using namespace brelm;
using fuzz::check;

// Zones with fixed, odd and historically shifting offsets, and zones whose
// daylight-saving changes fell at midnight.
constexpr std::array<const char*, 8> zones{"UTC",           "Europe/Berlin",      "America/New_York",
                                           "Asia/Kathmandu", "Australia/Lord_Howe", "Pacific/Apia",
                                           "America/Sao_Paulo", "Asia/Beirut"};

// The milliseconds since 1970 of `instant`, rounded down.
UDate millisecondsOf(WideInstant instant) {
    return static_cast<UDate>(instant.seconds) * 1000.0 + static_cast<UDate>(instant.nanoseconds / 1'000'000);
}

// The calendar day of `milliseconds` in `zone`, as "yyyy-MM-dd", counted in
// the Gregorian calendar for every year, as the service counts them.
std::string dayOf(UDate milliseconds, const char* zone) {
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat formatter(icu::UnicodeString("yyyy-MM-dd", -1, US_INV), icu::Locale("en_US_POSIX"),
                                    status);
    auto calendar = std::make_unique<icu::GregorianCalendar>(
        icu::TimeZone::createTimeZone(icu::UnicodeString(zone, -1, US_INV)), icu::Locale("en_US_POSIX"), status);
    calendar->setGregorianChange(-U_DATE_MAX, status);
    check(U_SUCCESS(status), "a date formatter can be made");
    formatter.adoptCalendar(calendar.release());
    icu::UnicodeString formatted;
    formatter.format(milliseconds, formatted);
    std::string day;
    formatted.toUTF8String(day);
    return day;
}

// Days of four-digit years order as their texts.
void checkCalendarDate(const std::string& text, WideInstant instant, const char* zone) {
    const UDate milliseconds = millisecondsOf(instant);
    check(dayOf(milliseconds - 1, zone) < text, "the instant before an accepted date's instant is an earlier day");
    // A day that a zone skips whole has no instant: it starts where the next day does.
    check(dayOf(milliseconds, zone) >= text, "an accepted date's instant lies in that day or after a skipped day");
    check(dayOf(milliseconds, zone) == text || dayOf(milliseconds + 86'400'000.0, zone) > text,
          "an accepted date's instant is the first of that day");
}

void checkDateTime(const std::string& text, WideInstant instant) {
    const std::optional<WideInstant> strict = parseWideInternetDateTime(text, true);
    check(strict == instant, "an accepted date-time is the instant the strict reader gives");
    const std::string utc = formatInternetDateTime(instant);
    check(parseWideInternetDateTime(utc, false) == WideInstant(instant.seconds, 0),
          "the UTC form of an accepted date-time reads back as its whole second");
    if (text.ends_with('Z') && text.find('.') == std::string::npos) {
        check(utc == text, "a whole-second UTC date-time formats back to the same text");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const char* zone = zones[data[0] % zones.size()];
    const std::string text(fuzz::textOf(data + 1, size - 1));
    const JSONObject params{{"start", JSON(text)}};
    std::optional<WideInstant> instant;
    try {
        instant = ReadService::date("start", params, TimeZone(zone));
    } catch (const BridgeError& error) {
        check(error.failure() == BridgeFailure::invalidRequest, "a date is refused only as an invalid request");
        return 0;
    }
    check(instant.has_value(), "a present date is read or refused");
    if (text::graphemeCount(text) == 10) {
        checkCalendarDate(text, *instant, zone);
    } else {
        checkDateTime(text, *instant);
    }
    return 0;
}
