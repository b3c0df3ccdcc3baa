#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "CallFailed.hpp"
#include "SocketIO.hpp"
#include "brelm/UniqueFd.hpp"
#include "brelm/PrivateFiles.hpp"
#include "brelm/UnixBridge.hpp"

namespace brelm::UnixBridgeClient {

namespace {

[[noreturn]] void fail(BridgeFailure failure, std::string detail) { throw BridgeError(failure, std::move(detail)); }

// The credential of an enabled record; `off` when the connection is not on.
std::string enabledCredential(const std::filesystem::path& directory) {
    const auto record = PrivateFiles::record(directory);
    if (!record) fail(BridgeFailure::off, "there is no connection record in " + directory.string());
    if (!record->enabled || !record->credential)
        fail(BridgeFailure::off, "the connection record in " + directory.string() + " is off");
    return *record->credential;
}

// Connects to the socket file and makes sure the listener runs as this user,
// so that nothing is ever sent to another user's process.
UniqueFd connectToHost(const std::filesystem::path& socketPath) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) fail(BridgeFailure::unavailable, callFailed("socket for", socketPath, errno));
    SocketIO::applyBridgeOptions(fd.get());

    const sockaddr_un address = SocketIO::address(socketPath);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), SocketIO::addressLength) != 0)
        fail(BridgeFailure::unavailable, callFailed("connect", socketPath, errno));

    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer)
        fail(BridgeFailure::unavailable, "the process serving " + socketPath.string() + " cannot be told");
    if (peer.uid != ::getuid())
        fail(BridgeFailure::unavailable, "the process serving " + socketPath.string() + " runs as uid " +
                                             std::to_string(peer.uid) + ", not as this user");
    return fd;
}

}  // namespace

JSON request(std::string_view method, const JSONObject& params, const std::filesystem::path& directory,
             const ClientTiming& timing) {
    const std::string credential = enabledCredential(directory);

    const std::filesystem::path socketPath = directory / PrivateFiles::socketFileName;
    struct stat status {};
    // No socket file: the host application is not serving.
    if (::stat(socketPath.c_str(), &status) != 0) fail(BridgeFailure::unavailable, callFailed("stat", socketPath, errno));
    PrivateFiles::check(socketPath, S_IFSOCK, true);

    const UniqueFd fd = connectToHost(socketPath);

    const BridgeRequest bridgeRequest(credential, std::string(method), params, BridgeProtocol::version);
    SocketIO::send(bridgeRequest.encoded(), fd.get(), BridgeProtocol::maxRequestBytes);

    const auto waitLimit = method == "health" ? timing.healthReply : timing.reply;
    const std::string line = SocketIO::receive(fd.get(), BridgeProtocol::maxResponseBytes, waitLimit);

    BridgeReply reply = BridgeReply::decode(line);
    // A failure wins over a result sent along with it.
    if (reply.failure) fail(*reply.failure, "the host answered " + std::string(rawValue(*reply.failure)));
    if (!reply.result) fail(BridgeFailure::unavailable, "the reply holds neither a result nor a failure");
    return std::move(*reply.result);  // a large answer is held once
}

}  // namespace brelm::UnixBridgeClient
