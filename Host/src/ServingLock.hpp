#pragma once

// One host per private directory. A host that serves a directory holds an
// exclusive lock on the directory itself for as long as it runs; the kernel
// drops the lock when the process ends, however it ends, so a host that died
// never keeps the next one out.

#include <filesystem>

#include "brelm/UniqueFd.hpp"

namespace brelm::host {

// Takes the lock on `directory`, creating the directory first when it is
// missing, and returns the descriptor that holds it. Throws
// std::runtime_error, having written nothing, when another process holds it.
// A directory that cannot be created or opened as one, or a file system
// without locks, gives an empty descriptor: the host then runs without the
// lock, and the bridge itself refuses a directory that is not one. A
// directory that cannot be created is said on standard error.
UniqueFd lockServedDirectory(const std::filesystem::path& directory);

}  // namespace brelm::host
