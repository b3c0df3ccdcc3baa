#include "brelm/BoundedFile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "brelm/UniqueFd.hpp"

namespace brelm {

namespace {

constexpr std::size_t firstReadStep = 4 * 1024;
constexpr std::size_t readStep = 64 * 1024;

BoundedFile refusal(BoundedFile::Status status, int error, std::size_t maxBytes) {
    BoundedFile file;
    file.status = status;
    file.error = error;
    file.maxBytes = maxBytes;
    return file;
}

// Why `path` could not be opened. Opened without waiting, a socket fails with
// "No such device or address", and a device without its driver much the same:
// what the path names is looked at, so that anything but a regular file is
// refused as such, whatever the open said.
BoundedFile unopened(const std::filesystem::path& path, int error, std::size_t maxBytes) {
    if (error == ENOENT || error == ENOTDIR) return refusal(BoundedFile::Status::missing, error, maxBytes);
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
        return refusal(BoundedFile::Status::notRegular, 0, maxBytes);
    return refusal(BoundedFile::Status::failed, error, maxBytes);
}

// Reads to the end, one byte past the bound at most, so that a file that grew
// past it is recognised without reading all of it. The steps start small and
// double: a page reads many small files, each into a buffer of about its own size.
BoundedFile readAll(int fd, std::size_t maxBytes) {
    BoundedFile file;
    file.maxBytes = maxBytes;
    while (true) {
        const std::size_t used = file.bytes.size();
        const std::size_t step = std::clamp(used, firstReadStep, readStep);
        const std::size_t want = std::min(step, maxBytes + 1 - used);
        file.bytes.resize(used + want);
        const ssize_t got = ::read(fd, file.bytes.data() + used, want);
        if (got < 0 && errno == EINTR) {
            file.bytes.resize(used);
            continue;
        }
        if (got < 0) return refusal(BoundedFile::Status::failed, errno, maxBytes);
        file.bytes.resize(used + static_cast<std::size_t>(got));
        if (file.bytes.size() > maxBytes) return refusal(BoundedFile::Status::tooLarge, 0, maxBytes);
        if (got == 0) break;
    }
    file.status = BoundedFile::Status::read;
    return file;
}

}  // namespace

BoundedFile readBoundedFile(const std::filesystem::path& path, std::size_t maxBytes) {
    // Non-blocking, so that a FIFO without a writer cannot hold the opening
    // thread, and never as a controlling terminal; what was opened is checked
    // before a byte is read.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return unopened(path, errno, maxBytes);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return refusal(BoundedFile::Status::failed, errno, maxBytes);
    // A FIFO, device or socket holds no saved content, and reading one could block.
    if (!S_ISREG(info.st_mode)) return refusal(BoundedFile::Status::notRegular, 0, maxBytes);
    if (static_cast<std::uintmax_t>(info.st_size) > maxBytes)
        return refusal(BoundedFile::Status::tooLarge, 0, maxBytes);
    BoundedFile file = readAll(fd.get(), maxBytes);
    file.info = info;
    return file;
}

std::string whyNotRead(const std::filesystem::path& path, const BoundedFile& file) {
    switch (file.status) {
        case BoundedFile::Status::tooLarge:
            return path.string() + " is larger than " + std::to_string(file.maxBytes) + " bytes";
        case BoundedFile::Status::notRegular: return path.string() + " is not a regular file";
        case BoundedFile::Status::read:
        case BoundedFile::Status::missing:
        case BoundedFile::Status::failed: break;
    }
    return path.string() + " cannot be read: " + std::strerror(file.error);
}

}  // namespace brelm
