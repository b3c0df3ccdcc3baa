#pragma once

// What a zone's file in the tz database (the TZif form) says: the offset from
// UTC before its first listed transition, each listed transition with the
// offset it brings, and the rule that the file gives for every instant after
// the last of them.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace brelm {

struct ZoneTransition {
    std::chrono::sys_seconds at;
    std::chrono::seconds offset;  // east of UTC, from `at` on
};

struct ZoneFileRules {
    std::chrono::seconds offsetBefore{};         // before the first transition
    std::vector<ZoneTransition> transitions;     // in ascending order
    std::string laterRule;                       // empty when the file gives none
};

// Throws std::invalid_argument when `bytes` are no TZif file, saying briefly
// what in them cannot be followed ("it is cut short").
ZoneFileRules readZoneFileRules(std::string_view bytes);

}  // namespace brelm
