#pragma once

// One zone of the system's tz database (/usr/share/zoneinfo, kept current by
// the OS): the transitions that the zone's file lists and the rule the file
// gives for every instant after the last of them. The whole file is read at
// once, when the zone is named, so both come from one version of it however
// the database changes later.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "PosixZoneRule.hpp"
#include "ZoneFile.hpp"

namespace brelm {

class ZoneRules {
public:
    // Throws std::invalid_argument, naming the zone, when the database in
    // `database` has no zone of that name, or the zone's file there cannot be
    // read, is no regular file, is too large or is no zone file this reader
    // can follow; the message, one line, says which. "UTC" needs no database.
    static std::shared_ptr<const ZoneRules> load(const std::string& identifier, std::string_view database);

    // The stretch of one offset that holds `instant`.
    OffsetSpan spanAt(std::chrono::sys_seconds instant) const;

    ZoneRules(std::chrono::seconds offsetBefore, std::vector<ZoneTransition> listed,
              std::optional<PosixZoneRule> later)
        : offsetBefore_(offsetBefore), listed_(std::move(listed)), later_(std::move(later)) {}

private:
    // Throws std::invalid_argument saying why, in the words that follow the
    // zone's name, when the zone cannot be loaded.
    static std::shared_ptr<const ZoneRules> read(const std::string& identifier, std::string_view database);

    std::chrono::seconds offsetBefore_;
    std::vector<ZoneTransition> listed_;
    std::optional<PosixZoneRule> later_;  // from the last listed transition on
};

}  // namespace brelm
