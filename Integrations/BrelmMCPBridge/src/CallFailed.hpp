#pragma once

// How the bridge words a failed system call for the operator.

#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

namespace brelm {

// "open /a/b: Permission denied": the call, the path it was made on and the
// system's reason for `error` (an errno value).
inline std::string callFailed(std::string_view call, const std::filesystem::path& path, int error) {
    return std::string(call) + " " + path.string() + ": " + std::strerror(error);
}

}  // namespace brelm
