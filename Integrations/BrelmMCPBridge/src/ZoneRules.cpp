#include "ZoneRules.hpp"

#include <algorithm>
#include <stdexcept>

#include "brelm/BoundedFile.hpp"
#include "brelm/Text.hpp"

namespace brelm {

namespace {

using namespace std::chrono;

// The one zone whose rules hold no matter what: no offset, ever. It is the
// zone every snapshot starts out in, so it needs no database.
constexpr std::string_view utcIdentifier = "UTC";
// Zone files take a few kilobytes; anything far larger is no zone file.
constexpr std::size_t maxZoneFileBytes = 1 << 20;

bool isNameCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '+' || c == '-';
}

// A name as the database spells its zones: parts of letters, digits and
// ". _ + -" between slashes. A part that starts with a dot (".." too) would
// lead outside the database or to its hidden files; the "posix" and "right"
// trees are other forms of the database (the latter counts leap seconds) and
// "Factory" stands for an unset clock: none is a zone a library can be in.
bool isZoneName(std::string_view name) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        const std::string_view part = name.substr(start, end - start);
        if (part.empty() || part.front() == '.' || part.starts_with("posix") || part == "right" ||
            part == "Factory" || !std::all_of(part.begin(), part.end(), isNameCharacter))
            return false;
        if (end == name.size()) return true;
        start = end + 1;
    }
}

// The whole of the zone's file at `path`, or nothing when there is no file
// of that name. Throws std::invalid_argument, saying why, when there is one
// but it cannot be read, is no regular file or is too large for a zone file.
// Links are followed: the database names many zones by links, and
// "localtime" is one.
std::optional<std::string> readZoneFile(const std::string& path) {
    BoundedFile file = readBoundedFile(path, maxZoneFileBytes);
    if (file.status == BoundedFile::Status::missing) return std::nullopt;
    if (file.status != BoundedFile::Status::read) throw std::invalid_argument(whyNotRead(path, file));
    return std::move(file.bytes);
}

// The rules that a zone file's bytes give. Throws std::invalid_argument,
// saying briefly what, when they hold something this reader cannot follow.
std::shared_ptr<const ZoneRules> rulesOf(std::string_view bytes) {
    ZoneFileRules file = readZoneFileRules(bytes);
    std::optional<PosixZoneRule> later;
    try {
        if (!file.laterRule.empty()) later.emplace(file.laterRule);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("its footer rule is malformed");
    }
    return std::make_shared<const ZoneRules>(file.offsetBefore, std::move(file.transitions), std::move(later));
}

}  // namespace

std::shared_ptr<const ZoneRules> ZoneRules::load(const std::string& identifier, std::string_view database) {
    if (identifier == utcIdentifier)
        return std::make_shared<const ZoneRules>(seconds{0}, std::vector<ZoneTransition>{}, std::nullopt);
    try {
        return read(identifier, database);
    } catch (const std::invalid_argument& reason) {
        throw std::invalid_argument("unknown time zone: " + text::oneLine(identifier) + " (" + reason.what() + ")");
    }
}

std::shared_ptr<const ZoneRules> ZoneRules::read(const std::string& identifier, std::string_view database) {
    // A name that is no zone's is looked up nowhere, as if its file were missing.
    const std::string path = std::string(database) + "/" + identifier;
    const std::optional<std::string> bytes = isZoneName(identifier) ? readZoneFile(path) : std::nullopt;
    if (!bytes) throw std::invalid_argument("no zone file of that name in " + std::string(database));
    try {
        return rulesOf(*bytes);
    } catch (const std::invalid_argument& what) {
        throw std::invalid_argument(path + " is not a zone file this reader can follow: " + what.what());
    }
}

OffsetSpan ZoneRules::spanAt(sys_seconds instant) const {
    // Without listed transitions the file's rule, or else its one offset, holds for all time.
    if (listed_.empty())
        return later_ ? later_->spanAt(instant) : OffsetSpan{sys_seconds::min(), sys_seconds::max(), offsetBefore_};
    // The first listed transition after the instant.
    const auto next = std::upper_bound(listed_.begin(), listed_.end(), instant, [](sys_seconds at, const auto& change) {
        return at < change.at;
    });
    if (next == listed_.begin()) return {sys_seconds::min(), next->at, offsetBefore_};
    const ZoneTransition& last = *std::prev(next);
    if (next != listed_.end()) return {last.at, next->at, last.offset};
    if (!later_) return {last.at, sys_seconds::max(), last.offset};
    OffsetSpan span = later_->spanAt(instant);
    span.begin = std::max(span.begin, last.at);
    return span;
}

}  // namespace brelm
