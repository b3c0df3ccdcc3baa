#pragma once

// Both ends of the bridge socket "bridge.sock": one request line and one reply
// line per connection.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>

#include "brelm/Concurrency.hpp"
#include "brelm/JSON.hpp"
#include "brelm/Protocol.hpp"

namespace brelm {

// Time limits of the client; tests pass shorter ones.
struct ClientTiming {
    std::chrono::milliseconds healthReply{5000};  // "health"
    std::chrono::milliseconds reply{35000};       // every other method
};

namespace UnixBridgeClient {
// Sends one request to the host serving `directory` and returns its result.
// Blocks the calling thread for the whole exchange: call it off the main
// thread. Throws BridgeError, JSONWriteError or JSONReadError (a reply that
// does not decode).
JSON request(std::string_view method, const JSONObject& params, const std::filesystem::path& directory,
             const ClientTiming& timing = {});
}  // namespace UnixBridgeClient

// Time limits of the server; tests pass shorter ones.
struct ServerTiming {
    std::chrono::milliseconds requestRead{5000};
    std::chrono::milliseconds healthHandler{10000};  // "health"
    std::chrono::milliseconds handler{30000};        // every other method
    std::chrono::milliseconds acceptPoll{250};
};

// The host end: owns "bridge.sock" and serves one connection at a time on its
// own serial queue. A running server keeps itself alive until its loop ends.
class UnixBridgeServer : public std::enable_shared_from_this<UnixBridgeServer> {
public:
    // Computes the reply to one request; runs on a thread of its own and must
    // not fail. The stop token is triggered when the server stops waiting.
    using Handler = std::function<BridgeReply(const BridgeRequest&, std::stop_token)>;

    static constexpr int listenBacklog = 4;

    // Prepares the directory, reclaims a stale socket file, binds, listens and
    // schedules the accept loop. Throws the errors of
    // PrivateFiles::prepareDirectory unchanged, else BridgeError
    // (unsafeConfiguration or unavailable).
    static std::shared_ptr<UnixBridgeServer> start(const std::filesystem::path& directory, Handler handler,
                                                   ServerTiming timing = {});

    ~UnixBridgeServer();
    UnixBridgeServer(const UnixBridgeServer&) = delete;
    UnixBridgeServer& operator=(const UnixBridgeServer&) = delete;

    // Stops serving: shuts down the listener and the current connection and
    // removes the socket file. Idempotent, any thread, returns at once.
    void stop();

    // Waits until the accept loop has ended and closed its listener; true when
    // it did within `timeout`. For tests and orderly host shutdown.
    bool waitUntilEnded(std::chrono::milliseconds timeout);

    const std::filesystem::path& directory() const noexcept { return directory_; }

private:
    struct Private;
    UnixBridgeServer(std::filesystem::path directory, Handler handler, ServerTiming timing);
    void run();

    std::filesystem::path directory_;
    Handler handler_;
    ServerTiming timing_;
    std::unique_ptr<Private> private_;
};

}  // namespace brelm
