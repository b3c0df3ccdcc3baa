#include "PosixZoneRule.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace brelm {

namespace {

using namespace std::chrono;

// An offset from UTC stays within a day; the time of a change may lie up to a
// week after the midnight of its day, or before it.
constexpr unsigned maxOffsetHours = 24;
constexpr unsigned maxChangeHours = 167;
// A daylight time without an offset of its own is one hour ahead of standard time.
constexpr seconds defaultDaylightShift = hours{1};
// A change without a time of its own happens at 02:00 local time.
constexpr seconds defaultChangeTime = hours{2};
constexpr std::size_t minNameLength = 3;
constexpr unsigned lastWeek = 5;
// The changes of two years either side of an instant's year: the one in force
// may have been made the year before, and the next one may fall the year after,
// also when a change's time carries it days past the turn of the year.
constexpr int yearsAround = 2;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

// Reads the rule's text from left to right; each part fails where it is malformed.
class PosixZoneRule::Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool atEnd() const { return position_ == text_.size(); }
    bool nextIs(char expected) const { return !atEnd() && text_[position_] == expected; }

    [[noreturn]] void fail() const { throw std::invalid_argument("malformed zone rule: " + std::string(text_)); }

    // An abbreviation: three or more letters, or three or more letters, digits
    // and signs in angle brackets ("<+0330>").
    void name() {
        std::size_t length = 0;
        if (take('<')) {
            for (; !atEnd() && !nextIs('>'); ++position_, ++length) {
                const char c = text_[position_];
                if (!isLetter(c) && !isDigit(c) && c != '+' && c != '-') fail();
            }
            if (!take('>')) fail();
        } else {
            for (; !atEnd() && isLetter(text_[position_]); ++position_) ++length;
        }
        if (length < minNameLength) fail();
    }

    // [+|-]hh[:mm[:ss]]
    seconds time(unsigned maxHours) {
        const bool negative = take('-');
        if (!negative) take('+');
        const unsigned hourCount = number(3);
        unsigned minuteCount = 0;
        unsigned secondCount = 0;
        if (take(':')) {
            minuteCount = number(2);
            if (take(':')) secondCount = number(2);
        }
        if (hourCount > maxHours || minuteCount > 59 || secondCount > 59) fail();
        const seconds value = hours{hourCount} + minutes{minuteCount} + seconds{secondCount};
        return negative ? -value : value;
    }

    // ,day[/time]
    Change change() {
        if (!take(',')) fail();
        Change result{day(), defaultChangeTime};
        if (take('/')) result.time = time(maxChangeHours);
        return result;
    }

private:
    bool take(char expected) {
        if (!nextIs(expected)) return false;
        ++position_;
        return true;
    }

    // Jn (1-365, February 29 never counted), n (0-365), or Mm.w.d.
    ChangeDay day() {
        ChangeDay result{};
        if (take('J')) {
            result.kind = ChangeDay::Kind::julianNoLeap;
            result.number = number(3);
            if (result.number < 1 || result.number > 365) fail();
        } else if (take('M')) {
            result.kind = ChangeDay::Kind::weekdayOfMonth;
            result.month = number(2);
            if (!take('.')) fail();
            result.week = number(1);
            if (!take('.')) fail();
            result.weekday = number(1);
            if (result.month < 1 || result.month > 12 || result.week < 1 || result.week > lastWeek ||
                result.weekday > 6)
                fail();
        } else {
            result.kind = ChangeDay::Kind::dayOfYear;
            result.number = number(3);
            if (result.number > 365) fail();
        }
        return result;
    }

    // One to `maxDigits` decimal digits.
    unsigned number(std::size_t maxDigits) {
        const std::size_t start = position_;
        unsigned value = 0;
        for (; !atEnd() && isDigit(text_[position_]) && position_ - start < maxDigits; ++position_)
            value = value * 10 + static_cast<unsigned>(text_[position_] - '0');
        if (position_ == start) fail();
        return value;
    }

    std::string_view text_;
    std::size_t position_ = 0;
};

namespace {

sys_days dayIn(const PosixZoneRule::ChangeDay& day, year in) {
    using Kind = PosixZoneRule::ChangeDay::Kind;
    switch (day.kind) {
    case Kind::julianNoLeap: {
        const unsigned leapDay = in.is_leap() && day.number >= 60 ? 1 : 0;
        return sys_days{in / January / 1} + days{day.number - 1 + leapDay};
    }
    case Kind::dayOfYear:
        return sys_days{in / January / 1} + days{day.number};
    case Kind::weekdayOfMonth:
        break;
    }
    const month inMonth{day.month};
    const weekday wanted{day.weekday};
    if (day.week == lastWeek) return sys_days{in / inMonth / wanted[last]};
    return sys_days{in / inMonth / wanted[day.week]};
}

}  // namespace

PosixZoneRule::PosixZoneRule(std::string_view text) {
    Reader reader(text);
    reader.name();
    // The text counts hours west of Greenwich as positive.
    standard_ = -reader.time(maxOffsetHours);
    if (reader.atEnd()) return;

    reader.name();
    Daylight daylight{standard_ + defaultDaylightShift, {}, {}};
    if (!reader.nextIs(',')) daylight.offset = -reader.time(maxOffsetHours);
    daylight.start = reader.change();
    daylight.end = reader.change();
    if (!reader.atEnd()) reader.fail();
    daylight_ = daylight;
}

OffsetSpan PosixZoneRule::spanAt(sys_seconds instant) const {
    if (!daylight_) return {sys_seconds::min(), sys_seconds::max(), standard_};

    struct Point {
        sys_seconds at;
        seconds offset;  // in force from `at` on
    };
    // A change's time is wall time under the offset in force before it.
    const auto point = [](const Change& change, year in, seconds before, seconds after) {
        return Point{dayIn(change.day, in) + change.time - before, after};
    };
    const year around = year_month_day{floor<days>(instant)}.year();
    std::array<Point, 2 * (2 * yearsAround + 1)> points;
    std::size_t count = 0;
    for (int shift = -yearsAround; shift <= yearsAround; ++shift) {
        const year in = around + years{shift};
        points[count++] = point(daylight_->start, in, standard_, daylight_->offset);
        points[count++] = point(daylight_->end, in, daylight_->offset, standard_);
    }
    // Where daylight time ends and starts again at the same instant, the end
    // of the earlier year comes first, so that daylight time goes on.
    std::stable_sort(points.begin(), points.end(), [](const Point& a, const Point& b) { return a.at < b.at; });

    const auto next = std::upper_bound(points.begin(), points.end(), instant,
                                       [](sys_seconds at, const Point& p) { return at < p.at; });
    if (next == points.begin() || next == points.end()) throw std::logic_error("zone rule: no change around an instant");
    const Point& inForce = *(next - 1);
    return {inForce.at, next->at, inForce.offset};
}

}  // namespace brelm
