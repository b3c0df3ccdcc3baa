#include <algorithm>
#include <stdexcept>

#include "ZoneRules.hpp"
#include "brelm/Time.hpp"

namespace brelm {

namespace {

using namespace std::chrono;

// No zone's clock is two days from UTC: an instant this far before a wall
// time cannot show it yet.
constexpr seconds beyondEveryOffset = days{2};

}  // namespace

TimeZone::TimeZone(std::string identifier, std::string_view database)
    : identifier_(std::move(identifier)), rules_(ZoneRules::load(identifier_, database)) {}

TimeZone TimeZone::utc() {
    // Made once and shared: every snapshot starts out in UTC.
    static const TimeZone zone(std::string("UTC"));
    return zone;
}

WideInstant TimeZone::firstInstantOf(year_month_day day) const {
    // The earliest instant at which the wall clock shows the day's midnight or
    // later: within each stretch of one offset that is the midnight less the
    // offset, or the stretch's start when the clock jumps past midnight there.
    const sys_seconds midnight{sys_days{day}};
    sys_seconds from = midnight - beyondEveryOffset;
    for (;;) {
        const OffsetSpan span = rules_->spanAt(from);
        // Each stretch ends after the instant asked for, so the walk moves on.
        if (span.end <= from) throw std::logic_error("zone rules: a stretch ends before it starts");
        const sys_seconds first = std::max(from, midnight - span.offset);
        if (first < span.end) return WideInstant(first.time_since_epoch().count(), 0);
        from = span.end;
    }
}

}  // namespace brelm
