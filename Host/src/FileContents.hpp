#pragma once

// Whole-file reads with a size bound, as the library folder needs them: a
// missing file is an answer of its own, not an error.

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace brelm::host {

struct FileContents {
    // `notRegular`: a directory, FIFO, device or socket, which holds no saved content.
    enum class Status { read, missing, tooLarge, notRegular, failed };

    Status status = Status::failed;
    std::string bytes;  // the whole file when `read`
    struct stat info {};  // of the opened file when `read`
    int error = 0;        // errno when `failed` or `missing`
};

// Reads the regular file at `path` if it holds at most `maxBytes` bytes.
FileContents readFileContents(const std::filesystem::path& path, std::size_t maxBytes);

// For the operator, why the file at `path` was not read: "<path>: <the
// system's reason>", "<path> is too large" or "<path> is not a regular file".
std::string whyNotRead(const std::filesystem::path& path, const FileContents& file);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(std::string_view bytes) noexcept;

}  // namespace brelm::host
