#pragma once

// What this system reads itself from a zone's file in the tz database (the
// TZif form): the instant of the last transition that the file lists, and the
// rule that the file gives for every later instant.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace brelm {

struct ZoneFileTail {
    std::optional<std::chrono::sys_seconds> lastTransition;  // none when the file lists none
    std::string laterRule;                                   // empty when the file gives none
};

// Throws std::invalid_argument when `bytes` are no TZif file.
ZoneFileTail readZoneFileTail(std::string_view bytes);

}  // namespace brelm
