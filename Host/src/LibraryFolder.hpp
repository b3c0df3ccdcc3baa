#pragma once

// The snapshot provider of a library folder: library.json describes the
// recordings and projects, and a file ".moving" next to it marks a library
// that is being moved.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>

#include "LibraryLimits.hpp"
#include "brelm/LibraryRecords.hpp"

namespace brelm::host {

class LibraryFolder {
public:
    explicit LibraryFolder(std::filesystem::path root, LibraryLimits limits = {});

    // The current library. library.json is read again only when it changed on
    // disk; otherwise the same immutable snapshot is handed out. Throws when
    // the file cannot be read or does not describe a library, with a text
    // that names the file and says why.
    SnapshotPtr snapshot();

    const std::filesystem::path& root() const noexcept { return root_; }

private:
    // What tells a changed library.json from the one already parsed. The
    // modification time can be put back after an edit of the same size (as
    // "cp -p" does); the change time moves with every edit and cannot be set.
    struct FileIdentity {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};
        timespec changed{};
        friend bool operator==(const FileIdentity& a, const FileIdentity& b) {
            const auto same = [](const timespec& x, const timespec& y) {
                return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
            };
            return a.device == b.device && a.inode == b.inode && a.size == b.size && same(a.modified, b.modified) &&
                   same(a.changed, b.changed);
        }
    };

    static FileIdentity identityOf(const struct stat& info);
    std::optional<FileIdentity> currentIdentity() const;
    bool isMoving() const;
    // Reads and parses library.json into the cache; throws and leaves the
    // cache as it was when the file cannot be read or parsed.
    void reload();

    std::filesystem::path root_;
    LibraryLimits limits_;
    std::mutex mutex_;  // guards the cache below
    std::optional<FileIdentity> cachedIdentity_;
    SnapshotPtr cached_;
};

// Reads the content of library.json; `bytes` also give the generation when
// the file names none. Throws JSONReadError or std::invalid_argument saying
// what is wrong in them, for the caller to put after the file's path.
LibrarySnapshot parseLibrary(std::string_view bytes);

}  // namespace brelm::host
