#pragma once

// One zone of the system's tz database (/usr/share/zoneinfo, kept current by
// the OS): the date library's reading of the zone's file up to the last
// transition that the file lists, and the rule the file gives for every
// instant after it. The file is read once, when the zone is named.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "PosixZoneRule.hpp"

namespace date {
class time_zone;
}

namespace brelm {

class ZoneRules {
public:
    // Throws std::invalid_argument when the database has no zone of that
    // name, or the zone's file cannot be read.
    static std::shared_ptr<const ZoneRules> load(const std::string& identifier);

    // The stretch of one offset that holds `instant`.
    OffsetSpan spanAt(std::chrono::sys_seconds instant) const;

    ZoneRules(const date::time_zone* listed, std::chrono::sys_seconds laterFrom, std::optional<PosixZoneRule> later)
        : listed_(listed), laterFrom_(laterFrom), later_(std::move(later)) {}

private:
    static std::shared_ptr<const ZoneRules> read(const std::string& identifier);

    const date::time_zone* listed_;  // owned by the date library's database, which lives as long as the process
    std::chrono::sys_seconds laterFrom_;
    std::optional<PosixZoneRule> later_;
};

}  // namespace brelm
