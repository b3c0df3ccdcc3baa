#include "FileContents.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "brelm/UniqueFd.hpp"

namespace brelm::host {

namespace {

constexpr std::size_t firstReadStep = 4 * 1024;
constexpr std::size_t readStep = 64 * 1024;

// Reads to the end, one byte past the bound at most, so an oversized file is
// recognised without reading all of it. The steps start small and double: a
// page reads many small files, each into a buffer of about its own size.
FileContents readAll(int fd, std::size_t maxBytes) {
    FileContents contents;
    while (true) {
        const std::size_t used = contents.bytes.size();
        const std::size_t step = std::clamp(used, firstReadStep, readStep);
        const std::size_t want = std::min(step, maxBytes + 1 - used);
        contents.bytes.resize(used + want);
        const ssize_t got = ::read(fd, contents.bytes.data() + used, want);
        if (got < 0 && errno == EINTR) {
            contents.bytes.resize(used);
            continue;
        }
        if (got < 0) return FileContents{FileContents::Status::failed, {}, {}, errno};
        contents.bytes.resize(used + static_cast<std::size_t>(got));
        if (contents.bytes.size() > maxBytes) return FileContents{FileContents::Status::tooLarge, {}, {}, 0};
        if (got == 0) break;
    }
    contents.status = FileContents::Status::read;
    return contents;
}

}  // namespace

FileContents readFileContents(const std::filesystem::path& path, std::size_t maxBytes) {
    // Non-blocking, so that a FIFO without a writer cannot hold the opening
    // thread, and never as a controlling terminal; what was opened is checked
    // below before a byte is read. Links are followed: the folder is the user's own.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) {
        const int error = errno;
        const bool missing = error == ENOENT || error == ENOTDIR;
        return FileContents{missing ? FileContents::Status::missing : FileContents::Status::failed, {}, {}, error};
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return FileContents{FileContents::Status::failed, {}, {}, errno};
    // A FIFO, device or socket holds no saved content, and reading one could block.
    if (!S_ISREG(info.st_mode)) return FileContents{FileContents::Status::notRegular, {}, {}, 0};
    if (static_cast<std::uintmax_t>(info.st_size) > maxBytes) {
        return FileContents{FileContents::Status::tooLarge, {}, {}, 0};
    }
    FileContents contents = readAll(fd.get(), maxBytes);
    contents.info = info;
    return contents;
}

std::string whyNotRead(const std::filesystem::path& path, const FileContents& file) {
    switch (file.status) {
        case FileContents::Status::tooLarge: return path.string() + " is too large";
        case FileContents::Status::notRegular: return path.string() + " is not a regular file";
        case FileContents::Status::read:
        case FileContents::Status::missing:
        case FileContents::Status::failed: break;
    }
    return path.string() + ": " + std::strerror(file.error);
}

bool isValidUTF8(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        const unsigned char lead = *p;
        if (lead < 0x80) {
            ++p;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;   // overlong
            if (lead == 0xED) high = 0x9F;  // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;   // overlong
            if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) < length) return false;
        if (p[1] < low || p[1] > high) return false;
        for (std::size_t i = 2; i < length; ++i) {
            if (p[i] < 0x80 || p[i] > 0xBF) return false;
        }
        p += length;
    }
    return true;
}

}  // namespace brelm::host
