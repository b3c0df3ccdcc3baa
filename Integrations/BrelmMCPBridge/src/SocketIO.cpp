#include "SocketIO.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "CallFailed.hpp"
#include "brelm/Protocol.hpp"

namespace brelm::SocketIO {

namespace {

[[noreturn]] void fail(BridgeFailure failure) { throw BridgeError{failure}; }
[[noreturn]] void fail(BridgeFailure failure, std::string detail) { throw BridgeError(failure, std::move(detail)); }

std::string lineTooLong(std::size_t maxBytes) { return "the line passes " + std::to_string(maxBytes) + " bytes"; }

std::string noLineWithin(std::chrono::nanoseconds timeout) {
    return "no whole line within " +
           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()) + " ms";
}

// poll's time-out for the time left: whole milliseconds plus one, so that a
// remainder below one millisecond still waits instead of spinning.
int pollMilliseconds(std::chrono::steady_clock::duration remaining) {
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(remaining).count();
    const auto milliseconds = nanoseconds / 1'000'000 + 1;
    return static_cast<int>(std::min<long long>(milliseconds, INT_MAX));
}

// Whether bytes already wait behind those taken, looked at without taking
// them and without waiting: a line feed that ends a read step exactly may
// still have a second line right behind it.
bool bytesWaiting(int fd) {
    char byte;
    for (;;) {
        const ssize_t peeked = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked < 0 && errno == EINTR) continue;
        return peeked > 0;
    }
}

}  // namespace

sockaddr_un address(const std::filesystem::path& socketPath) {
    const std::string& bytes = socketPath.native();
    if (bytes.size() + 1 > maxPathBytes) {
        fail(BridgeFailure::unsafeConfiguration, "the socket path " + bytes + " is too long: " +
                                                     std::to_string(bytes.size() + 1) +
                                                     " bytes with its terminating zero, over the limit of " +
                                                     std::to_string(maxPathBytes));
    }

    sockaddr_un result{};
    result.sun_family = AF_UNIX;
    std::memcpy(result.sun_path, bytes.data(), bytes.size());
    return result;
}

UniqueFd bindPrivately(const std::filesystem::path& socketPath) {
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) fail(BridgeFailure::unavailable, callFailed("socket for", socketPath, errno));
    const sockaddr_un bound = address(socketPath);
    // On Linux bind creates the file with the socket's own mode less the umask.
    if (::fchmod(socket.get(), socketFileMode) != 0)
        fail(BridgeFailure::unavailable, callFailed("fchmod socket for", socketPath, errno));
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&bound), addressLength) != 0)
        fail(BridgeFailure::unavailable, callFailed("bind", socketPath, errno));
    return socket;
}

void applyBridgeOptions(int fd) noexcept {
    // Writes to a vanished peer are kept from raising SIGPIPE by MSG_NOSIGNAL
    // on every send, so there is no socket option for that here.
    const timeval limit{.tv_sec = socketTimeout.count(), .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

void send(std::string_view bytes, int fd, std::size_t maxBytes) {
    if (bytes.size() > maxBytes) fail(BridgeFailure::responseTooLarge);

    std::string line;
    line.reserve(bytes.size() + 1);
    line.append(bytes);
    line.push_back('\n');

    std::size_t sent = 0;
    while (sent < line.size()) {
        const ssize_t result = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (result < 0 && errno == EINTR) continue;
        if (result < 0) fail(BridgeFailure::unavailable, std::string("send: ") + std::strerror(errno));
        if (result == 0) fail(BridgeFailure::unavailable, "send: nothing was taken");
        sent += static_cast<std::size_t>(result);
    }
}

std::string receive(int fd, std::size_t maxBytes, std::chrono::nanoseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    std::string collected;
    char buffer[receiveStepBytes];

    for (;;) {
        if (collected.size() > maxBytes) fail(BridgeFailure::invalidRequest, lineTooLong(maxBytes));

        const auto now = Clock::now();
        if (now >= deadline) fail(BridgeFailure::unavailable, noLineWithin(timeout));

        pollfd readable{.fd = fd, .events = POLLIN, .revents = 0};
        const int polled = ::poll(&readable, 1, pollMilliseconds(deadline - now));
        if (polled < 0 && errno == EINTR) continue;
        if (polled < 0) fail(BridgeFailure::unavailable, std::string("poll: ") + std::strerror(errno));
        if (polled == 0) fail(BridgeFailure::unavailable, noLineWithin(timeout));

        // Never take more than one byte beyond the limit from the socket.
        const std::size_t wanted = std::min(maxBytes + 1 - collected.size(), sizeof buffer);
        const ssize_t received = ::recv(fd, buffer, wanted, 0);
        if (received < 0 && errno == EINTR) continue;
        if (received < 0) fail(BridgeFailure::unavailable, std::string("recv: ") + std::strerror(errno));
        if (received == 0) fail(BridgeFailure::unavailable, "the other end closed the connection before a whole line");

        const std::string_view chunk(buffer, static_cast<std::size_t>(received));
        const auto lineFeed = chunk.find('\n');
        if (lineFeed == std::string_view::npos) {
            collected.append(chunk);
            continue;
        }
        collected.append(chunk.substr(0, lineFeed));
        if (collected.size() > maxBytes) fail(BridgeFailure::invalidRequest, lineTooLong(maxBytes));
        // One line per connection: anything sent after it is a broken peer.
        if (lineFeed + 1 != chunk.size() || bytesWaiting(fd))
            fail(BridgeFailure::invalidRequest, "more was sent after the line");
        return collected;
    }
}

}  // namespace brelm::SocketIO
