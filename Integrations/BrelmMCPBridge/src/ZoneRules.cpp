#include "ZoneRules.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string_view>

#include <date/tz.h>

#include "ZoneFile.hpp"
#include "brelm/UniqueFd.hpp"

namespace brelm {

namespace {

using namespace std::chrono;

// Where the date library finds the system's tz database on this platform.
constexpr std::string_view zoneDirectory = "/usr/share/zoneinfo/";
// Zone files take a few kilobytes; anything far larger is no zone file.
constexpr off_t maxZoneFileBytes = 1 << 20;

// The whole of a zone's file, when it is a regular file of sensible size.
std::string readZoneFile(const std::string& identifier) {
    const std::string path = std::string(zoneDirectory) + identifier;
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > maxZoneFileBytes)
        throw std::invalid_argument("not a zone file");
    std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw std::invalid_argument("zone file cut short");
        filled += static_cast<std::size_t>(got);
    }
    return bytes;
}

}  // namespace

std::shared_ptr<const ZoneRules> ZoneRules::load(const std::string& identifier) {
    // What the date library refuses (runtime_error) or this system's own
    // reading of the file refuses (invalid_argument), the platform does not
    // know as a zone.
    try {
        return read(identifier);
    } catch (const std::runtime_error&) {
    } catch (const std::invalid_argument&) {
    }
    throw std::invalid_argument("unknown time zone: " + identifier);
}

std::shared_ptr<const ZoneRules> ZoneRules::read(const std::string& identifier) {
    // The date library's database decides which names are zones, so only a
    // name it lists is ever opened as a path.
    const date::time_zone* listed = date::locate_zone(identifier);
    const ZoneFileTail tail = readZoneFileTail(readZoneFile(identifier));
    std::optional<PosixZoneRule> later;
    if (!tail.laterRule.empty()) later.emplace(tail.laterRule);
    // The date library reads a zone's file on first use: done here, so that
    // no request waits for the disk and a file it cannot read refuses the zone.
    listed->get_info(sys_seconds{});
    // Without transitions the rule holds for all time.
    const sys_seconds laterFrom = tail.lastTransition.value_or(sys_seconds::min());
    return std::make_shared<const ZoneRules>(listed, laterFrom, std::move(later));
}

OffsetSpan ZoneRules::spanAt(sys_seconds instant) const {
    if (!later_ || instant < laterFrom_) {
        const date::sys_info info = listed_->get_info(instant);
        return {info.begin, later_ ? std::min(info.end, laterFrom_) : info.end, info.offset};
    }
    OffsetSpan span = later_->spanAt(instant);
    span.begin = std::max(span.begin, laterFrom_);
    return span;
}

}  // namespace brelm
