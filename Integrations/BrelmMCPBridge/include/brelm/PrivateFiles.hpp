#pragma once

// The private bridge directory and its connection record "connection.json".
// Every operation goes to the file system; nothing is cached. A path given
// with a trailing "/" or "/." names the entry before it, and a symbolic link
// there is refused like any other; a path that ends in ".." is refused.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "brelm/Protocol.hpp"

namespace brelm::PrivateFiles {

inline constexpr std::int64_t maxRecordBytes = 16384;
inline constexpr std::size_t readStepBytes = 8192;
inline constexpr const char* recordFileName = "connection.json";
inline constexpr const char* socketFileName = "bridge.sock";
inline constexpr const char* temporaryPrefix = ".connection-";

// "<data folder>/Brelm/ClaudeBridge", where the data folder is $XDG_DATA_HOME
// when absolute, else $HOME/.local/share, else the password database's home
// + /.local/share. Nothing is created. Throws std::runtime_error when the
// user has no home at all.
std::filesystem::path defaultDirectory();

// lstat `path`: its type bits must equal `type` (S_IFDIR, S_IFSOCK) and, when
// `privateOnly`, it must belong to the current user with no group/other bits.
// Throws BridgeError(unsafeConfiguration).
void check(const std::filesystem::path& path, std::uint16_t type, bool privateOnly);

// Creates the parent (0700, with missing ancestors) and the private directory
// (0700) when missing and checks both. A failure to create the parent is
// thrown as std::system_error; everything else as unsafeConfiguration.
void prepareDirectory(const std::filesystem::path& directory);

// The file's bytes, or nothing when the file or its directory does not exist.
// Never follows a symbolic link in the last component. Throws readError, or
// unavailable when no descriptor can be had to open it.
std::optional<std::string> read(const std::filesystem::path& file, std::int64_t maxBytes, bool privateOnly);

// The saved record, or nothing when there is none (no directory, no file or
// an empty file). Throws unsafeConfiguration or readError.
std::optional<ConnectionRecord> record(const std::filesystem::path& directory);

// Replaces "connection.json" atomically. Throws the errors of
// prepareDirectory unchanged, JSONWriteError unchanged, else unsafeConfiguration.
void write(const ConnectionRecord& record, const std::filesystem::path& directory);

// Empties "connection.json" in place (a missing file is fine).
// Throws unsafeConfiguration.
void revokeRecord(const std::filesystem::path& directory);

}  // namespace brelm::PrivateFiles
