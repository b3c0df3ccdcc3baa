#pragma once

// Fixtures shared by the bridge's tests.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

#include "brelm/Protocol.hpp"

namespace brelm::testing {

// A fresh folder under /tmp with a short path (socket paths hold at most 103
// bytes), removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const noexcept { return path_; }
    // A private directory below this folder ("<tmp>/data/ClaudeBridge"); not created.
    std::filesystem::path privateDirectory() const { return path_ / "data" / "ClaudeBridge"; }

private:
    std::filesystem::path path_;
};

// The number of descriptors this process holds open now.
int openDescriptorCount();

// The unprivileged user that owner checks are tested with.
inline constexpr uid_t foreignUid = 65534;
inline constexpr gid_t foreignGid = 65534;

// Runs `body` in a forked child that has dropped to uid/gid 65534, and returns
// the child's exit status (body's return value), or -1 when it died otherwise.
// The caller makes whatever the child needs reachable first.
int runAsForeignUser(const std::function<int()>& body);

// Writes `bytes` to `file` with `mode`, replacing it.
void writeFile(const std::filesystem::path& file, const std::string& bytes, mode_t mode = 0600);

// Leaves a socket at `file`, as a server that bound it and went away does.
void makeSocketFile(const std::filesystem::path& file);

// The failure `body` throws; a test failure when it throws none.
inline BridgeFailure failureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const BridgeError& error) {
        return error.failure();
    }
    ADD_FAILURE() << "no BridgeError thrown";
    return BridgeFailure::off;
}

}  // namespace brelm::testing
