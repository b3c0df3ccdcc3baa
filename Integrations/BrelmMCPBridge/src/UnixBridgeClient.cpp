#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "SocketIO.hpp"
#include "brelm/UniqueFd.hpp"
#include "brelm/PrivateFiles.hpp"
#include "brelm/UnixBridge.hpp"

namespace brelm::UnixBridgeClient {

namespace {

[[noreturn]] void fail(BridgeFailure failure) { throw BridgeError{failure}; }

// The credential of an enabled record; `off` when the connection is not on.
std::string enabledCredential(const std::filesystem::path& directory) {
    const auto record = PrivateFiles::record(directory);
    if (!record || !record->enabled || !record->credential) fail(BridgeFailure::off);
    return *record->credential;
}

// Connects to the socket file and makes sure the listener runs as this user,
// so that nothing is ever sent to another user's process.
UniqueFd connectToHost(const std::filesystem::path& socketPath) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) fail(BridgeFailure::unavailable);
    SocketIO::applyBridgeOptions(fd.get());

    const sockaddr_un address = SocketIO::address(socketPath);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), SocketIO::addressLength) != 0)
        fail(BridgeFailure::unavailable);

    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer ||
        peer.uid != ::getuid())
        fail(BridgeFailure::unavailable);
    return fd;
}

}  // namespace

JSON request(std::string_view method, const JSONObject& params, const std::filesystem::path& directory,
             const ClientTiming& timing) {
    const std::string credential = enabledCredential(directory);

    const std::filesystem::path socketPath = directory / PrivateFiles::socketFileName;
    struct stat status {};
    // No socket file: the host application is not serving.
    if (::stat(socketPath.c_str(), &status) != 0) fail(BridgeFailure::unavailable);
    PrivateFiles::check(socketPath, S_IFSOCK, true);

    const UniqueFd fd = connectToHost(socketPath);

    const BridgeRequest bridgeRequest(credential, std::string(method), params, BridgeProtocol::version);
    SocketIO::send(bridgeRequest.encoded(), fd.get(), BridgeProtocol::maxRequestBytes);

    const auto waitLimit = method == "health" ? timing.healthReply : timing.reply;
    const std::string line = SocketIO::receive(fd.get(), BridgeProtocol::maxResponseBytes, waitLimit);

    BridgeReply reply = BridgeReply::decode(line);
    // A failure wins over a result sent along with it.
    if (reply.failure) fail(*reply.failure);
    if (!reply.result) fail(BridgeFailure::unavailable);
    return std::move(*reply.result);  // a large answer is held once
}

}  // namespace brelm::UnixBridgeClient
