#include "ServingLock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "brelm/PrivateFiles.hpp"
#include "brelm/Protocol.hpp"

namespace brelm::host {

namespace {

UniqueFd openDirectory(const std::filesystem::path& directory) {
    return UniqueFd(::open(directory.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
}

// A missing private directory is made, so that there is something to lock
// before anything is written into it; a failure shows when it is opened.
void createMissing(const std::filesystem::path& directory) {
    try {
        PrivateFiles::prepareDirectory(directory);
    } catch (const BridgeError&) {
    } catch (const std::system_error&) {
    }
}

}  // namespace

UniqueFd lockServedDirectory(const std::filesystem::path& directory) {
    UniqueFd held = openDirectory(directory);
    if (!held && errno == ENOENT) {
        createMissing(directory);
        held = openDirectory(directory);
    }
    if (!held) return {};
    if (::flock(held.get(), LOCK_EX | LOCK_NB) == 0) return held;
    if (errno == EWOULDBLOCK) throw std::runtime_error("another host already serves " + directory.string());
    return {};
}

}  // namespace brelm::host
