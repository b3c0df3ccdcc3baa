#pragma once

// Line-framed JSON-RPC over two descriptors: one message per line in, one
// response per line out. Descriptors 0 and 1 for the real extension; tests
// give pipes.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "brelm/UniqueFd.hpp"

namespace brelm::mcp {

// The descriptors cannot carry the protocol; the server cannot start.
struct TransportError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class StdioTransport {
public:
    struct Line {
        std::string text;
        bool tooLong = false;  // its bytes were dropped; `text` is empty
    };

    // Checks that `inputFd` is open for reading and `outputFd` for writing.
    // Throws TransportError. The descriptors stay the caller's; either may be
    // non-blocking, and is then waited on as a blocking one would be. A line
    // longer than `maxLineBytes` (the server's Limits::maxLineBytes) is
    // reported without its bytes, which are never held.
    StdioTransport(int inputFd, int outputFd, std::size_t maxLineBytes);
    StdioTransport(const StdioTransport&) = delete;
    StdioTransport& operator=(const StdioTransport&) = delete;

    // The next line without its line feed, or nothing when the input has
    // ended or failed, or the output has failed: a transport that cannot
    // answer takes no more work. One reader at a time. Throws std::bad_alloc
    // when there is no memory for the next line; nothing is lost, and a later
    // call reads it.
    std::optional<Line> readLine();

    // Writes `text` and a line feed as one unit, never interleaved with
    // another line. False once the output has failed (the peer has gone);
    // the first failure also ends a readLine() that waits for input.
    bool writeLine(std::string_view text);

    bool outputFailed() const noexcept { return outputFailed_; }

private:
    void dropPending();
    bool fill();
    bool waitForInput();
    bool writeAll(std::string_view bytes);
    bool waitForOutput();
    void failOutput();

    int inputFd_;
    int outputFd_;
    std::size_t maxLineBytes_;

    // Reader side: bytes read, of which those from `start_` on are not yet
    // returned; `discarding` while the rest of an overlong line is skipped.
    std::string pending_;
    std::size_t start_ = 0;
    std::size_t scanned_ = 0;  // bytes of `pending_` before this hold no line feed after `start_`
    bool discarding_ = false;
    bool inputEnded_ = false;

    std::mutex writeMutex_;
    std::atomic<bool> outputFailed_{false};
    // Readable once the output has failed: wakes the reader out of its wait.
    UniqueFd outputFailedEvent_;
};

}  // namespace brelm::mcp
