#include "mcp/StdioTransport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace brelm::mcp {

namespace {

constexpr std::size_t readStepBytes = 64 * 1024;

bool openFor(int fd, bool writing) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1) return false;
    const int mode = flags & O_ACCMODE;
    return mode == O_RDWR || mode == (writing ? O_WRONLY : O_RDONLY);
}

}  // namespace

StdioTransport::StdioTransport(int inputFd, int outputFd, std::size_t maxLineBytes)
    : inputFd_(inputFd), outputFd_(outputFd), maxLineBytes_(maxLineBytes) {
    if (!openFor(inputFd_, false)) throw TransportError("input descriptor is not open for reading");
    if (!openFor(outputFd_, true)) throw TransportError("output descriptor is not open for writing");
    outputFailedEvent_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!outputFailedEvent_) throw TransportError("no descriptor for the transport's own use");
}

std::optional<StdioTransport::Line> StdioTransport::readLine() {
    for (;;) {
        if (outputFailed_) return std::nullopt;
        const std::size_t end = pending_.find('\n', scanned_);
        if (end != std::string::npos) {
            const bool skipped = discarding_;
            const bool tooLong = end - start_ > maxLineBytes_;
            // Made before the line is taken from the buffer: with no memory for it, it stays
            // there to be read again.
            Line line{tooLong || skipped ? std::string() : pending_.substr(start_, end - start_), tooLong};
            start_ = scanned_ = end + 1;
            discarding_ = false;
            if (skipped) continue;  // the rest of a line already reported as too long
            return line;
        }
        scanned_ = pending_.size();

        // No line feed yet: an overlong line is reported at once and the rest of it skipped,
        // so its bytes are never held.
        if (discarding_) {
            dropPending();
        } else if (pending_.size() - start_ > maxLineBytes_) {
            dropPending();
            discarding_ = true;
            return Line{{}, true};
        }

        if (inputEnded_) {
            // A last line without its line feed still counts as a message.
            if (start_ == pending_.size()) return std::nullopt;
            Line line{pending_.substr(start_), false};
            dropPending();
            return line;
        }
        if (!fill()) inputEnded_ = true;
    }
}

void StdioTransport::dropPending() {
    pending_.clear();
    start_ = scanned_ = 0;
}

bool StdioTransport::fill() {
    // The lines already returned go once per read rather than once per line, so that reading
    // stays linear in the input however short its lines are.
    pending_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
    // Room first: bytes taken from the input must find their place, or they would be lost.
    pending_.reserve(pending_.size() + readStepBytes);
    char buffer[readStepBytes];
    for (;;) {
        if (!waitForInput()) return false;
        const ssize_t count = ::read(inputFd_, buffer, sizeof buffer);
        if (count > 0) {
            pending_.append(buffer, static_cast<std::size_t>(count));
            return true;
        }
        // A non-blocking input that has nothing yet has not ended.
        if (count == -1 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        return false;  // end of input, or a read error that ends it just the same
    }
}

// Waits until the input has bytes or has ended; false once the output has failed.
bool StdioTransport::waitForInput() {
    pollfd entries[] = {{inputFd_, POLLIN, 0}, {outputFailedEvent_.get(), POLLIN, 0}};
    for (;;) {
        if (outputFailed_) return false;
        const int ready = ::poll(entries, 2, -1);
        if (ready == -1 && errno == EINTR) continue;
        // A descriptor that cannot be polled is read straight away, and its read decides.
        if (ready == -1) return true;
        if (entries[1].revents != 0) return false;
        return true;
    }
}

bool StdioTransport::writeLine(std::string_view text) {
    std::lock_guard lock(writeMutex_);
    if (outputFailed_) return false;
    // The line feed goes on its own rather than with a copy of a line that may take megabytes.
    return writeAll(text) && writeAll("\n");
}

bool StdioTransport::writeAll(std::string_view bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(outputFd_, bytes.data() + written, bytes.size() - written);
        if (count > 0) {
            written += static_cast<std::size_t>(count);
        } else if (count == -1 && errno == EINTR) {
            continue;
        } else if (count == -1 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitForOutput()) {
            continue;  // a slow reader of a non-blocking output: the rest of the line goes when it has room
        } else {
            failOutput();
            return false;
        }
    }
    return true;
}

// Waits until a non-blocking output takes bytes again; false when it has failed instead.
bool StdioTransport::waitForOutput() {
    pollfd entry{outputFd_, POLLOUT, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, -1);
        if (ready == -1 && errno == EINTR) continue;
        return ready == 1 && (entry.revents & POLLOUT) != 0;
    }
}

void StdioTransport::failOutput() {
    outputFailed_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(outputFailedEvent_.get(), &one, sizeof one);
}

}  // namespace brelm::mcp
