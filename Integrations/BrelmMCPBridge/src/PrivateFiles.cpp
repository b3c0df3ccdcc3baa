#include "brelm/PrivateFiles.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "brelm/UniqueFd.hpp"

namespace brelm::PrivateFiles {

namespace {

constexpr const char* directoryBelowDataFolder = "Brelm/ClaudeBridge";
constexpr mode_t privateDirectoryMode = 0700;
constexpr mode_t privateFileMode = 0600;
constexpr mode_t groupOrOtherBits = 0077;
constexpr mode_t groupOrOtherWriteBits = 0022;
constexpr std::size_t credentialLength = 64;

[[noreturn]] void fail(BridgeFailure failure) { throw BridgeError{failure}; }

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
        if (last == "..") fail(failure);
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

// An open that failed for want of a descriptor or of memory says nothing about the file: the
// process cannot reach it now, which is `unavailable`.
[[noreturn]] void failOpen(int error) {
    fail(error == EMFILE || error == ENFILE || error == ENOMEM ? BridgeFailure::unavailable : BridgeFailure::readError);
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

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // An interrupted or empty write is not retried: the record is left as it was.
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written <= 0) fail(BridgeFailure::unsafeConfiguration);
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

std::filesystem::path defaultDirectory() { return dataFolder() / directoryBelowDataFolder; }

void check(const std::filesystem::path& path, std::uint16_t type, bool privateOnly) {
    const std::filesystem::path entry = namedEntry(path, BridgeFailure::unsafeConfiguration);
    struct stat status{};
    if (::lstat(entry.c_str(), &status) != 0) fail(BridgeFailure::unsafeConfiguration);
    if ((status.st_mode & S_IFMT) != type) fail(BridgeFailure::unsafeConfiguration);
    if (privateOnly && !isPrivate(status)) fail(BridgeFailure::unsafeConfiguration);
}

void prepareDirectory(const std::filesystem::path& directory) {
    const std::filesystem::path privateDirectory = namedEntry(directory, BridgeFailure::unsafeConfiguration);
    const std::filesystem::path parent = directoryOf(privateDirectory);

    if (!pathExists(parent)) createDirectories(parent);

    struct stat status{};
    if (::lstat(parent.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) fail(BridgeFailure::unsafeConfiguration);
    if (!ownedByUser(status) || (status.st_mode & groupOrOtherWriteBits) != 0)
        fail(BridgeFailure::unsafeConfiguration);

    // An existing directory keeps its mode: the check below refuses it rather than repair it.
    if (::mkdir(privateDirectory.c_str(), privateDirectoryMode) != 0 && errno != EEXIST)
        fail(BridgeFailure::unsafeConfiguration);

    check(privateDirectory, S_IFDIR, true);
}

std::optional<std::string> read(const std::filesystem::path& path, std::int64_t maxBytes, bool privateOnly) {
    const std::filesystem::path file = namedEntry(path, BridgeFailure::readError);
    UniqueFd directory = openDirectory(directoryOf(file));
    if (!directory) {
        if (errno == ENOENT) return std::nullopt;
        failOpen(errno);
    }

    UniqueFd handle(::openat(directory.get(), file.filename().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!handle) {
        if (errno == ENOENT) return std::nullopt;
        failOpen(errno);
    }

    struct stat status{};
    if (::fstat(handle.get(), &status) != 0 || !S_ISREG(status.st_mode)) fail(BridgeFailure::readError);
    if (status.st_size < 0 || status.st_size > maxBytes) fail(BridgeFailure::readError);
    if (privateOnly && !isPrivate(status)) fail(BridgeFailure::readError);

    // The limit is applied again while reading: the file may grow after fstat. Growth of the
    // buffer is capped at the limit, so a hostile file never costs more than limit + one step.
    const auto limit = static_cast<std::size_t>(maxBytes);
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(status.st_size));
    std::array<char, readStepBytes> step{};
    while (true) {
        ssize_t got = ::read(handle.get(), step.data(), step.size());
        if (got < 0) fail(BridgeFailure::readError);
        if (got == 0) return bytes;
        const std::size_t needed = bytes.size() + static_cast<std::size_t>(got);
        if (needed > limit) fail(BridgeFailure::readError);
        if (needed > bytes.capacity()) bytes.reserve(std::min(std::max(needed, 2 * bytes.capacity()), limit));
        bytes.append(step.data(), static_cast<std::size_t>(got));
    }
}

std::optional<ConnectionRecord> record(const std::filesystem::path& path) {
    const std::filesystem::path directory = namedEntry(path, BridgeFailure::unsafeConfiguration);
    if (!pathExists(directory)) return std::nullopt;
    check(directory, S_IFDIR, true);

    std::optional<std::string> bytes = read(directory / recordFileName, maxRecordBytes, true);
    if (!bytes || bytes->empty()) return std::nullopt;

    ConnectionRecord decoded;
    try {
        decoded = ConnectionRecord::decode(*bytes);
    } catch (const JSONReadError&) {
        fail(BridgeFailure::unsafeConfiguration);
    }

    if (decoded.enabled && !isValidCredential(decoded.credential)) fail(BridgeFailure::unsafeConfiguration);
    return decoded;
}

void write(const ConnectionRecord& record, const std::filesystem::path& path) {
    const std::filesystem::path directory = namedEntry(path, BridgeFailure::unsafeConfiguration);
    prepareDirectory(directory);

    UniqueFd directoryFd = openDirectory(directory);
    if (!directoryFd) fail(BridgeFailure::unsafeConfiguration);
    struct stat status{};
    if (::fstat(directoryFd.get(), &status) != 0 || !isPrivate(status)) fail(BridgeFailure::unsafeConfiguration);

    std::string name = temporaryPrefix + BridgeProtocol::randomToken();
    UniqueFd created(::openat(directoryFd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              privateFileMode));
    if (!created) fail(BridgeFailure::unsafeConfiguration);
    TemporaryFile temporary(directoryFd, std::move(name), std::move(created));

    const std::string bytes = record.encoded();
    writeAll(temporary.fd(), bytes);
    if (::fsync(temporary.fd()) != 0) fail(BridgeFailure::unsafeConfiguration);
    if (::renameat(directoryFd.get(), temporary.name().c_str(), directoryFd.get(), recordFileName) != 0)
        fail(BridgeFailure::unsafeConfiguration);

    // The rename is already visible to readers; a lost directory sync only risks it after a crash.
    ::fsync(directoryFd.get());
}

void revokeRecord(const std::filesystem::path& path) {
    const std::filesystem::path directory = namedEntry(path, BridgeFailure::unsafeConfiguration);
    UniqueFd directoryFd = openDirectory(directory);
    if (!directoryFd) fail(BridgeFailure::unsafeConfiguration);
    struct stat status{};
    if (::fstat(directoryFd.get(), &status) != 0 || !isPrivate(status)) fail(BridgeFailure::unsafeConfiguration);

    UniqueFd file(::openat(directoryFd.get(), recordFileName, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!file) {
        if (errno == ENOENT) return;
        fail(BridgeFailure::unsafeConfiguration);
    }

    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || !isPrivate(status) || status.st_nlink != 1)
        fail(BridgeFailure::unsafeConfiguration);
    if (::ftruncate(file.get(), 0) != 0 || ::fsync(file.get()) != 0) fail(BridgeFailure::unsafeConfiguration);
}

}  // namespace brelm::PrivateFiles
