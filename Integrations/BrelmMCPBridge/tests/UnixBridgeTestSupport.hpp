#pragma once

// Small socket helpers shared by the bridge socket tests.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "SocketIO.hpp"
#include "TestSupport.hpp"
#include "Waiting.hpp"
#include "brelm/UniqueFd.hpp"
#include "brelm/Protocol.hpp"

namespace brelm::testing {

inline bool waitReadable(int fd, std::chrono::milliseconds limit) {
    pollfd readable{.fd = fd, .events = POLLIN, .revents = 0};
    return ::poll(&readable, 1, static_cast<int>(limit.count())) > 0;
}

// A bound, not yet listening socket at `socketPath` with mode 0600. Closing it
// leaves the file behind, as a process that ended does.
inline UniqueFd bindSocket(const std::filesystem::path& socketPath) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = SocketIO::address(socketPath);
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), SocketIO::addressLength) != 0)
        throw std::runtime_error("bind " + socketPath.string());
    ::chmod(socketPath.c_str(), 0600);
    return fd;
}

// A connected client socket, or an invalid one when connect fails.
inline UniqueFd connectTo(const std::filesystem::path& socketPath) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = SocketIO::address(socketPath);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), SocketIO::addressLength) != 0) fd.reset();
    return fd;
}

// Everything the peer sends up to and including its first line feed, or up to
// its close; gives up after `silence` without a byte.
inline std::string readLine(int fd, std::chrono::milliseconds silence = patience) {
    std::string received;
    char byte;
    while (waitReadable(fd, silence) && ::recv(fd, &byte, 1, 0) == 1) {
        received.push_back(byte);
        if (byte == '\n') break;
    }
    return received;
}

// Everything the peer sends until it closes; gives up after `silence` without a byte.
inline std::string readToEnd(int fd, std::chrono::milliseconds silence = patience) {
    std::string received;
    char buffer[65536];
    while (waitReadable(fd, silence)) {
        const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
        if (count <= 0) break;
        received.append(buffer, static_cast<std::size_t>(count));
    }
    return received;
}

inline void sendAll(int fd, const std::string& bytes) {
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

}  // namespace brelm::testing
