#pragma once

// Framing and socket operations of the bridge client and server: one JSON
// document followed by one line feed in each direction.

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "brelm/UniqueFd.hpp"

namespace brelm::SocketIO {

// Socket paths keep the 104-byte limit (path bytes plus the terminating zero).
inline constexpr std::size_t maxPathBytes = 104;
inline constexpr std::size_t receiveStepBytes = 4096;
inline constexpr std::chrono::seconds socketTimeout{5};

// The address of the socket file; throws BridgeError(unsafeConfiguration) when
// the path with its zero byte takes more than 104 bytes.
sockaddr_un address(const std::filesystem::path& socketPath);
// The length to give bind and connect: the filled structure.
inline constexpr socklen_t addressLength = sizeof(sockaddr_un);

// The only mode the socket file ever has: nobody but its owner may connect.
inline constexpr mode_t socketFileMode = 0600;

// A new close-on-exec stream socket bound at `socketPath`. Its mode is set on
// the socket before bind, so the file is created with socketFileMode instead
// of the process's umask and no client ever finds it open to others. Throws
// unavailable when the socket cannot be made or bound, unsafeConfiguration
// when the path is too long.
UniqueFd bindPrivately(const std::filesystem::path& socketPath);

// Close-on-exec, blocking, 5-second send and receive time-outs. Results ignored.
void applyBridgeOptions(int fd) noexcept;

// Sends `bytes` and one line feed. Throws responseTooLarge when `bytes` is
// longer than `maxBytes`, unavailable when sending fails.
void send(std::string_view bytes, int fd, std::size_t maxBytes);

// Receives one line (without its line feed) within `timeout`, never taking
// more than maxBytes + 1 bytes from the socket. Throws invalidRequest (too
// long, bytes after the line feed in its read step or already waiting behind
// it) or unavailable (time-out, closed, error).
std::string receive(int fd, std::size_t maxBytes, std::chrono::nanoseconds timeout);

}  // namespace brelm::SocketIO
