#include "brelm/PrivateFiles.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "CallFailed.hpp"
#include "brelm/UniqueFd.hpp"

namespace brelm::PrivateFiles {

namespace {

constexpr const char* directoryBelowDataFolder = "Brelm/ClaudeBridge";
constexpr mode_t privateDirectoryMode = 0700;
constexpr mode_t privateFileMode = 0600;
constexpr mode_t groupOrOtherBits = 0077;
constexpr mode_t groupOrOtherWriteBits = 0022;
constexpr std::size_t credentialLength = 64;

[[noreturn]] void fail(BridgeFailure failure, std::string detail) { throw BridgeError(failure, std::move(detail)); }

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string_view typeName(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFDIR: return "a directory";
        case S_IFREG: return "a regular file";
        case S_IFSOCK: return "a socket";
        case S_IFLNK: return "a symbolic link";
        case S_IFIFO: return "a FIFO";
        default: return "a device";
    }
}

// What an entry of the wrong kind is, and what it must be.
std::string wrongType(const std::filesystem::path& path, mode_t mode, mode_t required) {
    return path.string() + " is " + std::string(typeName(mode)) + ", not " + std::string(typeName(required));
}

// What an entry that fails the privacy check is, and what it must be.
std::string notPrivate(const std::filesystem::path& path, const struct stat& status, mode_t required) {
    return path.string() + " has mode " + octal(status.st_mode) + " and owner uid " + std::to_string(status.st_uid) +
           "; it must have mode " + octal(required) + " and belong to the current user (uid " +
           std::to_string(::getuid()) + ")";
}

bool ownedByUser(const struct stat& status) { return status.st_uid == ::getuid(); }

bool isPrivate(const struct stat& status) {
    return ownedByUser(status) && (status.st_mode & groupOrOtherBits) == 0;
}

// The platform's existence test, which follows symbolic links.
bool pathExists(const std::filesystem::path& path) {
    struct stat status{};
    return ::stat(path.c_str(), &status) == 0;
}

// The path of the entry that `path` names, spelled so that its last component
// is that entry's own name: "a/b/", "a/b/." and "a/b/./" all become "a/b". A
// trailing slash or "." left in place makes lstat and O_NOFOLLOW resolve a
// final symbolic link, so every operation goes through this first. A path that
// ends in ".." names no entry of its own, only wherever ".." leads from the
// resolved directory before it: `failure` is thrown for it.
std::filesystem::path namedEntry(const std::filesystem::path& path, BridgeFailure failure) {
    std::string text = path.native();
    while (true) {
        while (text.size() > 1 && text.back() == '/') text.pop_back();
        const std::size_t slash = text.rfind('/');
        const std::string_view last =
            slash == std::string::npos ? std::string_view(text) : std::string_view(text).substr(slash + 1);
        if (last == "..") fail(failure, path.string() + " ends in \"..\" and names no entry of its own");
        // A bare "." is the working directory itself, which no link names.
        if (last != "." || slash == std::string::npos) return text;
        text.erase(slash + 1);  // "/." becomes "/"
    }
}

std::optional<std::filesystem::path> passwordDatabaseHome() {
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    struct passwd entry{};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    if (found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
    return std::filesystem::path(found->pw_dir);
}

std::filesystem::path dataFolder() {
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome != nullptr && dataHome[0] == '/') return dataHome;
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') return std::filesystem::path(home) / ".local/share";
    if (auto fromDatabase = passwordDatabaseHome()) return *fromDatabase / ".local/share";
    throw std::runtime_error("the current user has no home directory");
}

// Creates `path` and its missing ancestors, each with mode 0700.
void createDirectories(const std::filesystem::path& path) {
    if (path.empty() || pathExists(path)) return;
    std::filesystem::path parent = path.parent_path();
    if (parent != path) createDirectories(parent);
    if (::mkdir(path.c_str(), privateDirectoryMode) != 0 && errno != EEXIST)
        throw std::system_error(errno, std::generic_category(), "mkdir " + path.string());
}

// Why the file `path` in the open `directory` did not open. An entry of the
// wrong kind is named for what it is, as the checks after opening name it: a
// symbolic link fails to open as a loop would, a FIFO without a reader or a
// socket as a missing device, and a directory opened for writing as itself.
std::string whyNotOpened(int directory, const std::filesystem::path& path, int error) {
    struct stat status{};
    if (::fstatat(directory, path.filename().c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(status.st_mode))
        return wrongType(path, status.st_mode, S_IFREG);
    return callFailed("open", path, error);
}

// An open that failed for want of a descriptor or of memory says nothing about the file: the
// process cannot reach it now, which is `unavailable`.
[[noreturn]] void failOpen(int error, std::string detail) {
    fail(error == EMFILE || error == ENFILE || error == ENOMEM ? BridgeFailure::unavailable : BridgeFailure::readError,
         std::move(detail));
}

UniqueFd openDirectory(const std::filesystem::path& directory) {
    return UniqueFd(::open(directory.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
}

// The directory that holds `path` ("." for a bare name), for opening or checking relative to it.
std::filesystem::path directoryOf(const std::filesystem::path& file) {
    std::filesystem::path parent = file.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

bool isValidCredential(const std::optional<std::string>& credential) {
    if (!credential || text::graphemeCount(*credential) != credentialLength) return false;
    return std::all_of(credential->begin(), credential->end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// The temporary file of one write: closed and removed on every way out, so a
// failed write leaves nothing behind and a successful one finds nothing left.
class TemporaryFile {
public:
    TemporaryFile(const UniqueFd& directory, std::string name, UniqueFd file)
        : directory_(directory), name_(std::move(name)), file_(std::move(file)) {}
    ~TemporaryFile() {
        file_.reset();
        ::unlinkat(directory_.get(), name_.c_str(), 0);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    int fd() const noexcept { return file_.get(); }
    const std::string& name() const noexcept { return name_; }

private:
    const UniqueFd& directory_;
    std::string name_;
    UniqueFd file_;
};

void writeAll(int fd, std::string_view bytes, const std::filesystem::path& path) {
    while (!bytes.empty()) {
        // An interrupted or empty write is not retried: the record is left as it was.
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) fail(BridgeFailure::unsafeConfiguration, callFailed("write", path, errno));
        if (written == 0) fail(BridgeFailure::unsafeConfiguration, "write " + path.string() + ": nothing was written");
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

std::filesystem::path defaultDirectory() { return dataFolder() / directoryBelowDataFolder; }

void check(const std::filesystem::path& path, std::uint16_t type, bool privateOnly) {
    const std::filesystem::path entry = namedEntry(path, BridgeFailure::unsafeConfiguration);
    struct stat status{};
    if (::lstat(entry.c_str(), &status) != 0)
        fail(BridgeFailure::unsafeConfiguration, callFailed("lstat", entry, errno));
    if ((status.st_mode & S_IFMT) != type) {
        fail(BridgeFailure::unsafeConfiguration, wrongType(entry, status.st_mode, type));
    }
    if (privateOnly && !isPrivate(status)) {
        fail(BridgeFailure::unsafeConfiguration,
             notPrivate(entry, status, type == S_IFDIR ? privateDirectoryMode : privateFileMode));
    }
}

void prepareDirectory(const std::filesystem::path& directory) {
    const std::filesystem::path privateDirectory = namedEntry(directory, BridgeFailure::unsafeConfiguration);
    const std::filesystem::path parent = directoryOf(privateDirectory);

    if (!pathExists(parent)) createDirectories(parent);

    struct stat status{};
    if (::lstat(parent.c_str(), &status) != 0)
        fail(BridgeFailure::unsafeConfiguration, callFailed("lstat", parent, errno));
    if (!S_ISDIR(status.st_mode)) {
        fail(BridgeFailure::unsafeConfiguration, wrongType(parent, status.st_mode, S_IFDIR));
    }
    if (!ownedByUser(status) || (status.st_mode & groupOrOtherWriteBits) != 0) {
        fail(BridgeFailure::unsafeConfiguration,
             parent.string() + " has mode " + octal(status.st_mode) + " and owner uid " +
                 std::to_string(status.st_uid) + "; it must belong to the current user (uid " +
                 std::to_string(::getuid()) + ") and not be writable by group or others");
    }

    // An existing directory keeps its mode: the check below refuses it rather than repair it.
    if (::mkdir(privateDirectory.c_str(), privateDirectoryMode) != 0 && errno != EEXIST)
        fail(BridgeFailure::unsafeConfiguration, callFailed("mkdir", privateDirectory, errno));

    check(privateDirectory, S_IFDIR, true);
}

std::optional<std::string> read(const std::filesystem::path& path, std::int64_t maxBytes, bool privateOnly) {
    const std::filesystem::path file = namedEntry(path, BridgeFailure::readError);
    UniqueFd directory = openDirectory(directoryOf(file));
    if (!directory) {
        const int error = errno;
        if (error == ENOENT) return std::nullopt;
        failOpen(error, callFailed("open", directoryOf(file), error));
    }

    UniqueFd handle(::openat(directory.get(), file.filename().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!handle) {
        const int error = errno;
        if (error == ENOENT) return std::nullopt;
        failOpen(error, whyNotOpened(directory.get(), file, error));
    }

    struct stat status{};
    if (::fstat(handle.get(), &status) != 0) fail(BridgeFailure::readError, callFailed("fstat", file, errno));
    if (!S_ISREG(status.st_mode)) {
        fail(BridgeFailure::readError, wrongType(file, status.st_mode, S_IFREG));
    }
    const auto tooLarge = [&] { return file.string() + " is larger than " + std::to_string(maxBytes) + " bytes"; };
    if (status.st_size < 0 || status.st_size > maxBytes) fail(BridgeFailure::readError, tooLarge());
    if (privateOnly && !isPrivate(status)) fail(BridgeFailure::readError, notPrivate(file, status, privateFileMode));

    // The limit is applied again while reading: the file may grow after fstat. Growth of the
    // buffer is capped at the limit, so a hostile file never costs more than limit + one step.
    const auto limit = static_cast<std::size_t>(maxBytes);
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(status.st_size));
    std::array<char, readStepBytes> step{};
    while (true) {
        ssize_t got = ::read(handle.get(), step.data(), step.size());
        if (got < 0) fail(BridgeFailure::readError, callFailed("read", file, errno));
        if (got == 0) return bytes;
        const std::size_t needed = bytes.size() + static_cast<std::size_t>(got);
        if (needed > limit) fail(BridgeFailure::readError, tooLarge());
        if (needed > bytes.capacity()) bytes.reserve(std::min(std::max(needed, 2 * bytes.capacity()), limit));
        bytes.append(step.data(), static_cast<std::size_t>(got));
    }
}

namespace {

// The private directory, opened for the operations inside it, after it was
// checked through the descriptor itself.
UniqueFd openPrivateDirectory(const std::filesystem::path& directory) {
    UniqueFd directoryFd = openDirectory(directory);
    if (!directoryFd) fail(BridgeFailure::unsafeConfiguration, callFailed("open", directory, errno));
    struct stat status{};
    if (::fstat(directoryFd.get(), &status) != 0)
        fail(BridgeFailure::unsafeConfiguration, callFailed("fstat", directory, errno));
    if (!isPrivate(status))
        fail(BridgeFailure::unsafeConfiguration, notPrivate(directory, status, privateDirectoryMode));
    return directoryFd;
}

}  // namespace

std::optional<ConnectionRecord> record(const std::filesystem::path& path) {
    const std::filesystem::path directory = namedEntry(path, BridgeFailure::unsafeConfiguration);
    if (!pathExists(directory)) return std::nullopt;
    check(directory, S_IFDIR, true);

    std::optional<std::string> bytes = read(directory / recordFileName, maxRecordBytes, true);
    if (!bytes || bytes->empty()) return std::nullopt;

    const std::filesystem::path file = directory / recordFileName;
    ConnectionRecord decoded;
    try {
        decoded = ConnectionRecord::decode(*bytes);
    } catch (const JSONReadError& error) {
        fail(BridgeFailure::unsafeConfiguration, file.string() + " holds no connection record: " + error.what());
    }

    if (decoded.enabled && !isValidCredential(decoded.credential)) {
        fail(BridgeFailure::unsafeConfiguration,
             file.string() + " is enabled without a valid credential (" + std::to_string(credentialLength) +
                 " hexadecimal digits)");
    }
    return decoded;
}

void write(const ConnectionRecord& record, const std::filesystem::path& path) {
    const std::filesystem::path directory = namedEntry(path, BridgeFailure::unsafeConfiguration);
    prepareDirectory(directory);

    const UniqueFd directoryFd = openPrivateDirectory(directory);

    std::string name = temporaryPrefix + BridgeProtocol::randomToken();
    UniqueFd created(::openat(directoryFd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              privateFileMode));
    const std::filesystem::path temporaryPath = directory / name;
    if (!created) fail(BridgeFailure::unsafeConfiguration, callFailed("create", temporaryPath, errno));
    TemporaryFile temporary(directoryFd, std::move(name), std::move(created));

    const std::string bytes = record.encoded();
    writeAll(temporary.fd(), bytes, temporaryPath);
    if (::fsync(temporary.fd()) != 0)
        fail(BridgeFailure::unsafeConfiguration, callFailed("fsync", temporaryPath, errno));
    if (::renameat(directoryFd.get(), temporary.name().c_str(), directoryFd.get(), recordFileName) != 0) {
        fail(BridgeFailure::unsafeConfiguration,
             callFailed("rename", temporaryPath, errno) + " (to " + recordFileName + ")");
    }

    // The rename is already visible to readers; a lost directory sync only risks it after a crash.
    ::fsync(directoryFd.get());
}

void revokeRecord(const std::filesystem::path& path) {
    const std::filesystem::path directory = namedEntry(path, BridgeFailure::unsafeConfiguration);
    const UniqueFd directoryFd = openPrivateDirectory(directory);

    const std::filesystem::path recordPath = directory / recordFileName;
    UniqueFd file(::openat(directoryFd.get(), recordFileName, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!file) {
        const int error = errno;
        if (error == ENOENT) return;
        fail(BridgeFailure::unsafeConfiguration, whyNotOpened(directoryFd.get(), recordPath, error));
    }

    struct stat status{};
    if (::fstat(file.get(), &status) != 0)
        fail(BridgeFailure::unsafeConfiguration, callFailed("fstat", recordPath, errno));
    if (!S_ISREG(status.st_mode)) {
        fail(BridgeFailure::unsafeConfiguration, wrongType(recordPath, status.st_mode, S_IFREG));
    }
    if (!isPrivate(status)) fail(BridgeFailure::unsafeConfiguration, notPrivate(recordPath, status, privateFileMode));
    if (status.st_nlink != 1) {
        fail(BridgeFailure::unsafeConfiguration,
             recordPath.string() + " has " + std::to_string(status.st_nlink) + " hard links; it must have one");
    }
    if (::ftruncate(file.get(), 0) != 0)
        fail(BridgeFailure::unsafeConfiguration, callFailed("truncate", recordPath, errno));
    if (::fsync(file.get()) != 0) fail(BridgeFailure::unsafeConfiguration, callFailed("fsync", recordPath, errno));
}

}  // namespace brelm::PrivateFiles
