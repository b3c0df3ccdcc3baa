#include "ServingLock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "OperatorOutput.hpp"
#include "brelm/PrivateFiles.hpp"
#include "brelm/Protocol.hpp"

namespace brelm::host {

namespace {

UniqueFd openDirectory(const std::filesystem::path& directory) {
    return UniqueFd(::open(directory.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
}

// Whether there is no entry at `directory`: it is missing, a folder above it
// is, or something above it is no folder.
bool isMissing(const std::filesystem::path& directory) {
    struct stat info {};
    return ::lstat(directory.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// A missing private directory is made, so that there is something to lock
// before anything is written into it. One that cannot be made is said at
// once; the host runs on without the lock, and `enable` says it again.
void createMissing(const std::filesystem::path& directory) {
    try {
        PrivateFiles::prepareDirectory(directory);
    } catch (const BridgeError& error) {
        tellOperator("the private directory " + directory.string() + " cannot be made: " + std::string(error.detail()));
    } catch (const std::system_error& error) {
        tellOperator("the private directory " + directory.string() + " cannot be made: " + error.what());
    }
}

}  // namespace

UniqueFd lockServedDirectory(const std::filesystem::path& directory) {
    UniqueFd held = openDirectory(directory);
    if (!held && isMissing(directory)) {
        createMissing(directory);
        held = openDirectory(directory);
    }
    if (!held) return {};
    if (::flock(held.get(), LOCK_EX | LOCK_NB) == 0) return held;
    if (errno == EWOULDBLOCK) throw std::runtime_error("another host already serves " + directory.string());
    return {};
}

}  // namespace brelm::host
