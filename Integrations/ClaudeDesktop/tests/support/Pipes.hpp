/*
 * Owns both ends of a close-on-exec pipe and closes each on request or with the object. write
 * retries partial writes and EINTR until every byte is in the pipe.
 */
#pragma once

// A pipe pair whose ends close with the object, for tests of the stdio layer.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace brelm::testing {

class Pipe {
public:
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
        readEnd_ = fds[0];
        writeEnd_ = fds[1];
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    int readEnd() const noexcept { return readEnd_; }
    int writeEnd() const noexcept { return writeEnd_; }
    void closeRead() { close(readEnd_); }
    void closeWrite() { close(writeEnd_); }

    void write(const std::string& bytes) {
        std::size_t written = 0;
        while (written < bytes.size()) {
            // Blocks while the pipe is full and nothing reads the other end.
            const ssize_t count = ::write(writeEnd_, bytes.data() + written, bytes.size() - written);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) throw std::system_error(errno, std::generic_category(), "write");
            written += static_cast<std::size_t>(count);
        }
    }

private:
    static void close(int& fd) {
        // std::exchange sets the end to -1 before closing it, so closing it again, or destroying
        // the Pipe after closeRead, does nothing.
        if (fd != -1) ::close(std::exchange(fd, -1));
    }
    int readEnd_ = -1;
    int writeEnd_ = -1;
};

}  // namespace brelm::testing
