#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <system_error>
#include <thread>

#include "CallFailed.hpp"
#include "SocketIO.hpp"
#include "brelm/UniqueFd.hpp"
#include "brelm/PrivateFiles.hpp"
#include "brelm/UnixBridge.hpp"

namespace brelm {

namespace {

constexpr const char* workerLabel = "app.brelm.bridge.server";

[[noreturn]] void fail(BridgeFailure failure, std::string detail) { throw BridgeError(failure, std::move(detail)); }

// Carries one reply from the handler's thread to the accept loop. The handler
// thread holds it by shared_ptr, so it may finish long after the loop gave up.
// The loop sleeps on a condition variable, which wakes it as soon as the reply
// is stored.
struct ReplyBox {
    std::mutex lock;
    std::condition_variable stored;
    std::optional<BridgeReply> value;
    std::stop_source cancellation;

    void store(BridgeReply reply) {
        {
            std::lock_guard guard(lock);
            value = std::move(reply);
        }
        stored.notify_one();
    }

    // The reply once it is stored; nothing when `deadline` passes first.
    std::optional<BridgeReply> takeBefore(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock guard(lock);
        if (!stored.wait_until(guard, deadline, [this] { return value.has_value(); })) return std::nullopt;
        return std::move(value);
    }
};

// Removes a socket file that nothing listens on any more; refuses one that
// answers, or whose state cannot be told.
void reclaimStaleSocket(const std::filesystem::path& socketPath) {
    PrivateFiles::check(socketPath, S_IFSOCK, true);

    // Non-blocking, so that a live server with a full backlog reads as live
    // (EAGAIN) instead of holding the caller until a slot frees up.
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe) fail(BridgeFailure::unsafeConfiguration, callFailed("socket to probe", socketPath, errno));
    const sockaddr_un address = SocketIO::address(socketPath);
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), SocketIO::addressLength) == 0)
        fail(BridgeFailure::unsafeConfiguration, "something already listens on " + socketPath.string());
    if (errno != ECONNREFUSED) fail(BridgeFailure::unsafeConfiguration, callFailed("connect", socketPath, errno));

    if (::unlink(socketPath.c_str()) != 0)
        fail(BridgeFailure::unsafeConfiguration, callFailed("unlink", socketPath, errno));
}

// Creates, binds and opens the listening socket; on failure nothing is left
// open and no socket file of ours is left behind.
UniqueFd listenAt(const std::filesystem::path& socketPath) {
    UniqueFd listener = SocketIO::bindPrivately(socketPath);

    // The file already has its mode unless the umask took the owner's own
    // bits away; chmod puts them back before anyone is let in.
    const auto refuse = [&](std::string_view call) {
        const int error = errno;
        ::unlink(socketPath.c_str());
        fail(BridgeFailure::unavailable, callFailed(call, socketPath, error));
    };
    if (::chmod(socketPath.c_str(), SocketIO::socketFileMode) != 0) refuse("chmod");
    if (::listen(listener.get(), UnixBridgeServer::listenBacklog) != 0) refuse("listen on");

    SocketIO::applyBridgeOptions(listener.get());
    // The loop polls before it accepts, so accept must never block.
    ::fcntl(listener.get(), F_SETFL, O_NONBLOCK);
    return listener;
}

bool peerIsCurrentUser(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && length == sizeof peer &&
           peer.uid == ::getuid();
}

// One attempt at {"failure":"invalidRequest"}; the connection closes either way.
void sendErrorReply(int fd) {
    try {
        SocketIO::send(BridgeReply::withFailure(BridgeFailure::invalidRequest).encoded(), fd,
                       BridgeProtocol::maxResponseBytes);
    } catch (const BridgeError&) {
    } catch (const JSONWriteError&) {
    }
}

}  // namespace

struct UnixBridgeServer::Private {
    std::mutex lock;
    bool running = true;
    std::optional<int> client;
    // Set once by start(); -1 once the loop has closed it, so that stop() never
    // touches a descriptor number that may by now belong to something else.
    int listener = -1;
    bool ended = false;
    std::condition_variable endedChanged;
    SerialQueue worker{workerLabel};

    bool isRunning() {
        std::lock_guard guard(lock);
        return running;
    }

    void serve(int acceptedFd, const Handler& handler, const ServerTiming& timing);
    std::optional<BridgeReply> awaitHandler(const BridgeRequest& request, const Handler& handler,
                                            const ServerTiming& timing);
};

namespace {

// The connection being served: registered as the server's client while it
// lives, and unregistered and closed together under the lock, so that stop()
// never shuts down a descriptor that has already been closed.
class ServedConnection {
public:
    ServedConnection(std::mutex& lock, std::optional<int>& client, int fd) : lock_(lock), client_(client), fd_(fd) {
        SocketIO::applyBridgeOptions(fd_);
        std::lock_guard guard(lock_);
        client_ = fd_;
    }
    ~ServedConnection() {
        std::lock_guard guard(lock_);
        client_.reset();
        ::close(fd_);
    }
    ServedConnection(const ServedConnection&) = delete;
    ServedConnection& operator=(const ServedConnection&) = delete;

    int fd() const noexcept { return fd_; }

private:
    std::mutex& lock_;
    std::optional<int>& client_;
    int fd_;
};

}  // namespace

UnixBridgeServer::UnixBridgeServer(std::filesystem::path directory, Handler handler, ServerTiming timing)
    : directory_(std::move(directory)),
      handler_(std::move(handler)),
      timing_(timing),
      private_(std::make_unique<Private>()) {}

UnixBridgeServer::~UnixBridgeServer() {
    // Only a server whose loop was never scheduled still holds its listener
    // here: a scheduled loop keeps the server alive until it has closed it.
    if (private_->listener >= 0) ::close(private_->listener);
}

std::shared_ptr<UnixBridgeServer> UnixBridgeServer::start(const std::filesystem::path& directory, Handler handler,
                                                          ServerTiming timing) {
    std::shared_ptr<UnixBridgeServer> server(new UnixBridgeServer(directory, std::move(handler), timing));

    PrivateFiles::prepareDirectory(directory);

    const std::filesystem::path socketPath = directory / PrivateFiles::socketFileName;
    struct stat status {};
    if (::stat(socketPath.c_str(), &status) == 0) reclaimStaleSocket(socketPath);

    server->private_->listener = listenAt(socketPath).release();

    // The queued loop keeps the server alive until it ends, whoever else lets go.
    server->private_->worker.async([server] { server->run(); });
    return server;
}

void UnixBridgeServer::stop() {
    std::lock_guard guard(private_->lock);
    if (!private_->running) return;
    private_->running = false;
    if (private_->listener >= 0) ::shutdown(private_->listener, SHUT_RDWR);
    if (private_->client) ::shutdown(*private_->client, SHUT_RDWR);
    ::unlink((directory_ / PrivateFiles::socketFileName).c_str());
}

bool UnixBridgeServer::waitUntilEnded(std::chrono::milliseconds timeout) {
    std::unique_lock guard(private_->lock);
    return private_->endedChanged.wait_for(guard, timeout, [this] { return private_->ended; });
}

void UnixBridgeServer::run() {
    Private& state = *private_;
    const int listener = state.listener;
    const auto pollTimeout = static_cast<int>(timing_.acceptPoll.count());

    if (state.isRunning()) {
        for (;;) {
            pollfd readable{.fd = listener, .events = POLLIN, .revents = 0};
            if (::poll(&readable, 1, pollTimeout) <= 0) {
                if (!state.isRunning()) break;
                continue;
            }
            if (!state.isRunning()) break;

            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) break;  // running keeps its value
            } else {
                state.serve(fd, handler_, timing_);
            }
            if (!state.isRunning()) break;
        }
    }

    std::lock_guard guard(state.lock);
    ::close(listener);
    state.listener = -1;
    state.ended = true;
    state.endedChanged.notify_all();
}

void UnixBridgeServer::Private::serve(int acceptedFd, const Handler& handler, const ServerTiming& timing) {
    const ServedConnection connection(lock, client, acceptedFd);
    const int fd = connection.fd();
    if (!isRunning()) return;

    // Nothing is read from a peer of another user.
    if (!peerIsCurrentUser(fd)) return;

    std::optional<BridgeRequest> request;
    try {
        request = BridgeRequest::decode(SocketIO::receive(fd, BridgeProtocol::maxRequestBytes, timing.requestRead));
    } catch (const BridgeError&) {
        return sendErrorReply(fd);
    } catch (const JSONReadError&) {
        return sendErrorReply(fd);
    }

    const auto reply = awaitHandler(*request, handler, timing);
    if (!reply) return;

    std::string line;
    try {
        line = reply->encoded();
        if (line.size() > BridgeProtocol::maxResponseBytes)
            line = BridgeReply::withFailure(BridgeFailure::responseTooLarge).encoded();
    } catch (const JSONWriteError&) {
        return sendErrorReply(fd);
    }

    try {
        SocketIO::send(line, fd, BridgeProtocol::maxResponseBytes);
    } catch (const BridgeError&) {
        sendErrorReply(fd);
    }
}

// Runs the handler on a thread of its own and waits for it a bounded time;
// nothing when it was too slow or the server stopped meanwhile.
std::optional<BridgeReply> UnixBridgeServer::Private::awaitHandler(const BridgeRequest& request,
                                                                   const Handler& handler,
                                                                   const ServerTiming& timing) {
    auto box = std::make_shared<ReplyBox>();
    try {
        // The thread owns copies of everything it touches: the server may be
        // gone by the time a slow handler returns.
        std::thread([box, handler, request, token = box->cancellation.get_token()] {
            box->store(handler(request, token));
        }).detach();
    } catch (const std::system_error&) {
        return std::nullopt;  // no thread to compute a reply: close without one
    }

    const auto limit = request.method() == "health" ? timing.healthHandler : timing.handler;
    std::optional<BridgeReply> reply = box->takeBefore(std::chrono::steady_clock::now() + limit);

    if (!isRunning()) reply.reset();
    if (!reply) box->cancellation.request_stop();
    return reply;
}

}  // namespace brelm
