#pragma once

// A whole file read into memory with a bound on its size, through one
// descriptor, so that a file replaced meanwhile is read either as it was or as
// it is, never as a mix. The zone reader and the host's library folder read
// their files this way, and word a file they cannot use alike.

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <string>

namespace brelm {

struct BoundedFile {
    // `notRegular`: a directory, FIFO, device or socket, which holds no saved content.
    enum class Status { read, missing, tooLarge, notRegular, failed };

    Status status = Status::failed;
    std::string bytes;    // the whole file when `read`
    struct stat info {};  // of the opened file when `read`
    int error = 0;        // errno when `failed` or `missing`
    std::size_t maxBytes = 0;  // the bound it was read with
};

// Reads the regular file at `path` if it holds at most `maxBytes` bytes. Links
// are followed. A FIFO, device or socket is refused at once, never waited on.
BoundedFile readBoundedFile(const std::filesystem::path& path, std::size_t maxBytes);

// For the operator, why the file at `path` was not read: "<path> cannot be
// read: <the system's reason>", "<path> is larger than <maxBytes> bytes" or
// "<path> is not a regular file".
std::string whyNotRead(const std::filesystem::path& path, const BoundedFile& file);

}  // namespace brelm
