// The read service's parameter readers, descendant walk, reply envelope,
// orderings and the small function objects of its executor. All are pure.

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <string>
#include <string_view>

#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/parsepos.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "ICUStatus.hpp"
#include "ReadInternals.hpp"

namespace brelm {

namespace {

constexpr std::int64_t maxDateParameter = 512;
// "yyyy-MM-dd": a calendar date alone, read in the library's zone.
constexpr std::size_t calendarDateLength = 10;

[[noreturn]] void refuse() {
    throw BridgeError{BridgeFailure::invalidRequest};
}

// A Gregorian calendar in UTC for every year, also before the Julian calendar
// gave way in 1582, as the internet date-time counts them.
std::unique_ptr<icu::GregorianCalendar> prolepticCalendar() {
    UErrorCode status = U_ZERO_ERROR;
    auto calendar = std::make_unique<icu::GregorianCalendar>(
        icu::TimeZone::createTimeZone(icu::UnicodeString("UTC", -1, US_INV)), icu::Locale("en_US_POSIX"), status);
    checkICU(status, "cannot make a calendar");
    calendar->setGregorianChange(-U_DATE_MAX, status);
    checkICU(status, "cannot make a calendar");
    return calendar;
}

// The calendar day that `text` names, when `text` is that day in its canonical
// form "yyyy-MM-dd": parsing strictly and formatting back must give the same text.
// The zone plays no part here, so a day whose midnight a zone skips is still a day.
std::optional<std::chrono::year_month_day> canonicalCalendarDay(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat formatter(icu::UnicodeString("yyyy-MM-dd", -1, US_INV), icu::Locale("en_US_POSIX"), status);
    checkICU(status, "cannot make a date formatter");
    formatter.adoptCalendar(prolepticCalendar().release());
    formatter.setLenient(false);

    const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
    icu::ParsePosition position(0);
    const UDate parsed = formatter.parse(input, position);
    if (position.getErrorIndex() >= 0 || position.getIndex() == 0) {
        return std::nullopt;
    }
    icu::UnicodeString formatted;
    formatter.format(parsed, formatted);
    std::string roundTrip;
    formatted.toUTF8String(roundTrip);
    if (!text::equal(roundTrip, text)) {
        return std::nullopt;
    }
    // Midnight UTC: a whole number of days since 1970.
    constexpr double millisecondsPerDay = 86'400'000;
    const auto day = static_cast<std::int64_t>(std::floor(parsed / millisecondsPerDay));
    return std::chrono::year_month_day(std::chrono::sys_days(std::chrono::days(day)));
}

template <class Project>
const BridgeProject& projectOf(const Project& project) {
    if constexpr (std::is_pointer_v<Project>) {
        return *project;
    } else {
        return project;
    }
}

// Passes over the projects until one adds nothing: a chain listed child before
// parent needs a pass per level, and cycles or dangling links add nothing twice.
template <class Project>
text::TextSet walkDescendants(const text::TextSet& roots, std::span<const Project> projects) {
    text::TextSet result = roots;
    bool added = true;
    while (added) {
        added = false;
        for (const Project& entry : projects) {
            const BridgeProject& project = projectOf(entry);
            if (project.parentID && result.contains(*project.parentID)) {
                added = result.insert(project.id).second || added;
            }
        }
    }
    return result;
}

}  // namespace

std::optional<std::string> ReadService::string(std::string_view key, const JSONObject& params, std::int64_t max) {
    auto found = params.find(key);
    if (found == params.end()) {
        return std::nullopt;
    }
    const std::string* text = found->second.string();
    if (text == nullptr) {
        refuse();
    }
    // Every cluster takes at least one byte, so a short text needs no counting.
    const auto length = static_cast<std::int64_t>(text->size());
    if (length > max && static_cast<std::int64_t>(text::graphemeCount(*text)) > max) {
        refuse();
    }
    if (text->empty()) {
        refuse();
    }
    return *text;
}

std::int64_t ReadService::integer(std::string_view key, const JSONObject& params, std::int64_t defaultValue,
                                  std::int64_t lowest, std::int64_t highest) {
    auto found = params.find(key);
    if (found == params.end()) {
        return defaultValue;
    }
    const std::optional<double> number = found->second.number();
    if (!number) {
        refuse();
    }
    const double x = *number;
    // A NaN equals nothing, not even its own rounding.
    if (std::round(x) != x) {
        refuse();
    }
    if (std::isinf(x)) {
        refuse();
    }
    if (x < static_cast<double>(lowest) || x > static_cast<double>(highest)) {
        refuse();
    }
    return static_cast<std::int64_t>(x);
}

std::optional<WideInstant> ReadService::date(std::string_view key, const JSONObject& params, const TimeZone& zone) {
    const std::optional<std::string> text = string(key, params, maxDateParameter);
    if (!text) {
        return std::nullopt;
    }
    if (text::graphemeCount(*text) == calendarDateLength) {
        if (auto day = canonicalCalendarDay(*text)) {
            return zone.firstInstantOf(*day);
        }
        refuse();
    }
    // The date part must be a real calendar date; the zone designator of the
    // text, not the library's zone, decides the instant.
    if (!canonicalCalendarDay(text::graphemeSlice(*text, 0, calendarDateLength))) {
        refuse();
    }
    if (auto instant = parseWideInternetDateTime(*text, false)) {
        return instant;
    }
    if (auto instant = parseWideInternetDateTime(*text, true)) {
        return instant;
    }
    refuse();
}

text::TextSet ReadService::descendants(const text::TextSet& roots, std::span<const BridgeProject> projects) {
    return walkDescendants(roots, projects);
}

text::TextSet ReadService::descendants(const text::TextSet& roots, std::span<const BridgeProject* const> projects) {
    return walkDescendants(roots, projects);
}

JSON ReadService::envelope(JSON evidence, JSON coverage, const TimeZone& zone) {
    return JSONObject{
        {"evidence", std::move(evidence)},
        {"coverage", std::move(coverage)},
        {"saved_content_only", JSON(true)},
        {"time_zone", JSON(zone.identifier())},
    };
}

namespace read {

bool itemOrder(const BridgeItem& a, const BridgeItem& b) {
    if (a.createdAt != b.createdAt) {
        return a.createdAt < b.createdAt;
    }
    return memberOrder(a.ref, b.ref);
}

bool projectOrder(const BridgeProject& a, const BridgeProject& b) {
    return text::less(a.id, b.id);
}

bool memberOrder(const ItemRef& a, const ItemRef& b) {
    if (const int kinds = text::compare(a.kind, b.kind); kinds != 0) {
        return kinds < 0;
    }
    return text::less(a.id, b.id);
}

namespace {

// Up to eight bytes of `text` from `from` on, zero-padded, as one number.
// Heads that differ order as the texts' remainders do: the first byte that
// differs is either in both or a padding zero where the shorter one ended.
std::uint64_t headOf(std::string_view text, std::size_t from) {
    unsigned char bytes[8] = {};
    if (from < text.size()) std::memcpy(bytes, text.data() + from, std::min<std::size_t>(8, text.size() - from));
    std::uint64_t head = 0;
    std::memcpy(&head, bytes, sizeof head);
    return std::endian::native == std::endian::little ? __builtin_bswap64(head) : head;
}

// An ASCII member as the bytewise sort sees it: the head of its kind, and the
// head of its id after the prefix that all ids of the project share, so that
// most comparisons compare two numbers and no bytes.
struct ASCIIMemberKey {
    std::uint64_t kindHead;
    std::uint64_t idHead;
    std::size_t kindSize;
    const ItemRef* ref;
};

// Kind, then id, bytewise.
bool asciiMemberBefore(const ASCIIMemberKey& a, const ASCIIMemberKey& b) {
    if (a.kindHead != b.kindHead) return a.kindHead < b.kindHead;
    // Equal heads of kinds of one length within eight bytes are equal kinds.
    if (a.kindSize != b.kindSize || a.kindSize > 8) {
        if (const int kinds = a.ref->kind.compare(b.ref->kind); kinds != 0) return kinds < 0;
    }
    if (a.idHead != b.idHead) return a.idHead < b.idHead;
    return a.ref->id < b.ref->id;
}

std::vector<ASCIIMemberKey> asciiMemberKeys(const ItemRefSet& members) {
    // The length of the prefix that every id shares.
    std::string_view shared = members.empty() ? std::string_view{} : std::string_view(members.begin()->id);
    for (const ItemRef& member : members) {
        if (std::string_view(member.id).starts_with(shared)) continue;
        const std::size_t limit = std::min(shared.size(), member.id.size());
        std::size_t same = 0;
        while (same < limit && shared[same] == member.id[same]) ++same;
        shared = shared.substr(0, same);
    }
    std::vector<ASCIIMemberKey> keys;
    keys.reserve(members.size());
    for (const ItemRef& member : members) {
        keys.push_back({headOf(member.kind, 0), headOf(member.id, shared.size()), member.kind.size(), &member});
    }
    return keys;
}

std::vector<const ItemRef*> sortedMembers(const BridgeProject& project) {
    // ASCII kinds and ids, the usual ones, are their own NFC forms and order
    // bytewise; the text order is needed only when some member is not ASCII.
    const bool allASCII = std::all_of(project.members.begin(), project.members.end(), [](const ItemRef& member) {
        return text::isASCII(member.kind) && text::isASCII(member.id);
    });
    std::vector<const ItemRef*> members;
    members.reserve(project.members.size());
    if (allASCII) {
        // A lambda rather than the function itself, so that the sort inlines it.
        std::vector<ASCIIMemberKey> keys = asciiMemberKeys(project.members);
        std::stable_sort(keys.begin(), keys.end(),
                         [](const ASCIIMemberKey& a, const ASCIIMemberKey& b) { return asciiMemberBefore(a, b); });
        for (const ASCIIMemberKey& key : keys) members.push_back(key.ref);
        return members;
    }
    for (const ItemRef& member : project.members) {
        members.push_back(&member);
    }
    std::stable_sort(members.begin(), members.end(),
                     [](const ItemRef* a, const ItemRef* b) { return memberOrder(*a, *b); });
    return members;
}

}  // namespace

JSON projectSignatureEntry(const BridgeProject& project) {
    JSONArray members;
    for (const ItemRef* member : sortedMembers(project)) {
        members.push_back(member->toJSON());
    }
    return JSONObject{
        {"id", JSON(project.id)},
        {"name", JSON(project.name)},
        {"parent", project.parentID ? JSON(*project.parentID) : JSON(nullptr)},
        {"members", JSON(std::move(members))},
    };
}

// Keys in byte order, slashes escaped: the bytes of the sorted compact form.
void writeProjectSignatureEntry(std::string& out, const BridgeProject& project) {
    out += "{\"id\":";
    writeJSONString(out, project.id);
    out += ",\"members\":[";
    bool first = true;
    // Sorted members come in runs of one kind, whose text is written once.
    std::string_view kind;
    std::string kindText;
    for (const ItemRef* member : sortedMembers(project)) {
        if (!first) {
            out += ',';
        }
        out += "{\"id\":";
        writeJSONString(out, member->id);
        if (first || member->kind != kind) {
            kind = member->kind;
            kindText = ",\"kind\":";
            writeJSONString(kindText, kind);
            kindText += '}';
        }
        first = false;
        out += kindText;
    }
    out += "],\"name\":";
    writeJSONString(out, project.name);
    out += ",\"parent\":";
    if (project.parentID) {
        writeJSONString(out, *project.parentID);
    } else {
        out += "null";
    }
    out += '}';
}

bool CreationWindow::operator()(const BridgeItem& item) const {
    const WideInstant createdAt(item.createdAt);
    if (start && createdAt < *start) {
        return false;
    }
    if (end) {
        return createdAt < *end;
    }
    return true;
}

std::vector<std::string> stringValues(const JSONArray& elements) {
    std::vector<std::string> texts;
    for (const JSON& element : elements) {
        if (const std::string* text = element.string()) {
            texts.push_back(*text);
        }
    }
    return texts;
}

std::vector<std::string> stringValues(const JSONObject& members) {
    std::vector<std::string> texts;
    for (const auto& [key, value] : members) {
        if (const std::string* text = value.string()) {
            texts.push_back(*text);
        }
    }
    return texts;
}

std::string foldParticipant(std::string_view name) {
    return text::lowercase(text::trim(name));
}

bool participantMatch(const std::vector<std::string>& names, std::string_view folded) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& name) { return text::equal(foldParticipant(name), folded); });
}

std::vector<const BridgeProject*> projectIdFilter(std::span<const BridgeProject* const> projects,
                                                  const text::TextSet& ids) {
    std::vector<const BridgeProject*> kept;
    for (const BridgeProject* project : projects) {
        if (ids.contains(project->id)) {
            kept.push_back(project);
        }
    }
    return kept;
}

}  // namespace read

}  // namespace brelm
