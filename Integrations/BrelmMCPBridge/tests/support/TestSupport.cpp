/*
 * Test helpers that touch the process and file system: a throwaway directory, a count of open
 * descriptors, a child running as uid/gid 65534, a leftover socket file and a file written with a
 * chosen mode.
 */
#include "TestSupport.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "brelm/UniqueFd.hpp"

namespace brelm::testing {

TempDir::TempDir() {
    // mkdtemp replaces the six X characters in place, so pattern then names the created directory.
    char pattern[] = "/tmp/b.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    // Errors are swallowed so the destructor never throws.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

int openDescriptorCount() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count - 1;  // the iterator's own descriptor
}

int runAsForeignUser(const std::function<int()>& body) {
    pid_t child = ::fork();
    if (child < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (child == 0) {
        // The group is dropped first, since after setresuid gives up privilege setresgid would be
        // refused; exit status 125 marks a failed drop.
        if (::setresgid(foreignGid, foreignGid, foreignGid) != 0 || ::setresuid(foreignUid, foreignUid, foreignUid) != 0)
            ::_exit(125);
        ::_exit(body());
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void makeSocketFile(const std::filesystem::path& file) {
    const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The check keeps one byte for the terminating null, which the zeroed address already holds.
    if (file.native().size() >= sizeof address.sun_path)
        throw std::invalid_argument("socket path too long: " + file.string());
    file.native().copy(address.sun_path, file.native().size());
    // The descriptor closes on return, leaving only the socket file behind.
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw std::system_error(errno, std::generic_category(), "bind " + file.string());
}

void writeFile(const std::filesystem::path& file, const std::string& bytes, mode_t mode) {
    {
        // The inner scope closes and flushes the stream before the mode is changed.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("cannot write " + file.string());
        out << bytes;
    }
    ::chmod(file.c_str(), mode);
}

}  // namespace brelm::testing
