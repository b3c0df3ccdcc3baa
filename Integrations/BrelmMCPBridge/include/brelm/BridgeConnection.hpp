#pragma once

// The host application's controller of the bridge: keeps the connection
// record, owns the socket server while it runs, answers the requests it hands
// over and publishes its state to the host's user interface. All its state is
// confined to the host's main executor.

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "brelm/Concurrency.hpp"
#include "brelm/LibraryRecords.hpp"
#include "brelm/Protocol.hpp"
#include "brelm/ReadService.hpp"
#include "brelm/Time.hpp"
#include "brelm/UnixBridge.hpp"

namespace brelm {

struct BridgeConnectionOptions {
    ServerTiming server;  // for the server it starts
    ClientTiming client;  // for checkReadiness()'s probe
    // Wall-clock time for lastCommunication.
    std::function<Instant()> clock = [] { return std::chrono::system_clock::now(); };
    // Told on the main executor, once for each request whose failure is
    // recorded (so that the status reads "Needs attention"), what exactly went
    // wrong: the request's method, its failure and the text of the error
    // behind it, empty when there is none. For the host's operator only: the
    // client gets the failure alone. May be empty; what it throws is ignored.
    std::function<void(std::string_view method, BridgeFailure failure, std::string_view detail)> requestFailed;
};

class BridgeConnection : public std::enable_shared_from_this<BridgeConnection> {
public:
    enum class Status { off, waiting, connected, attention };
    // "Off", "Waiting for Claude", "Connected", "Needs attention".
    static std::string_view displayText(Status status) noexcept;
    static std::optional<Status> status(std::string_view displayText) noexcept;
    // A contact counts as "Connected" for this long.
    static constexpr std::chrono::seconds connectedWindow{300};

    // The three published properties.
    enum class Property { record, lastCommunication, failure };
    // Called on the main executor after every assignment of a property.
    using Observer = std::function<void(Property)>;

    using PrepareRetrieval = std::function<ReadService::PreparedRetrieval()>;

    // Stores everything; starts nothing and reads no file. `prepareRetrieval`
    // may be empty (absent).
    static std::shared_ptr<BridgeConnection> create(std::filesystem::path directory, std::shared_ptr<ReadService> service,
                                                    PrepareRetrieval prepareRetrieval, SnapshotProvider snapshot,
                                                    std::shared_ptr<Executor> mainExecutor,
                                                    BridgeConnectionOptions options = {});
    ~BridgeConnection();

    // Everything below runs on the main executor unless it says otherwise.

    void setObserver(Observer observer);
    const ConnectionRecord& record() const noexcept { return record_; }
    const std::optional<Instant>& lastCommunication() const noexcept { return lastCommunication_; }
    const std::optional<BridgeFailure>& failure() const noexcept { return failure_; }
    bool isServing() const noexcept { return server_ != nullptr; }

    Status status(Instant now) const;
    void invalidateRetrievals(bool clearContinuations);

    // Lifecycle. Failures are thrown as BridgeError, or as the error named.
    void restore();                           // unsafeConfiguration
    void enable(const BridgeScope& scope);    // provider/write errors unchanged, invalidRequest, unavailable
    void updateScope(const BridgeScope& scope);  // off, invalidRequest, provider/write errors unchanged
    void disconnect();                        // unsafeConfiguration
    void shutdown();                          // never fails
    // Probes this controller's own server without blocking the main executor;
    // `completion` runs on the main executor with nothing on success, or the
    // failure and, for the host's operator only, what exactly failed (empty
    // when that is not known, or there was no memory to word it). Once this
    // returns, the completion runs exactly once whatever allocation fails on
    // the probe's thread, on an executor that can prepare a post (RunLoop can);
    // a probe that cannot be started throws here instead.
    void checkReadiness(std::function<void(std::optional<BridgeFailure>, std::string_view detail)> completion);

    // Request handling. `handle` runs on the main executor; `handleInBackground`
    // is called from the server's handler thread (never the main one) and
    // blocks it while the request is answered, or until `stop` when the main
    // executor does not get to it; an executor that drops the work gives
    // `unavailable`. Neither throws.
    BridgeReply handle(const BridgeRequest& request, std::stop_token stop = {});
    BridgeReply handleInBackground(const BridgeRequest& request, std::stop_token stop = {});

private:
    BridgeConnection(std::filesystem::path directory, std::shared_ptr<ReadService> service,
                     PrepareRetrieval prepareRetrieval, SnapshotProvider snapshot,
                     std::shared_ptr<Executor> mainExecutor, BridgeConnectionOptions options);

    void start();
    // Maps an error of the read path to the reply, recording what needs the
    // user's attention; `revision` is the one the failing step started under.
    BridgeReply mapError(std::exception_ptr error, const BridgeRequest& request, const std::stop_token& stop,
                         std::uint64_t revision);
    // Records the failure of `request` and tells options_.requestFailed why.
    void recordRequestFailure(const BridgeRequest& request, BridgeFailure failure, std::string_view detail);
    void pruneDeletedGrants(const LibrarySnapshot& snapshot);
    void setRecord(ConnectionRecord record);
    void setLastCommunication(std::optional<Instant> value);
    void setFailure(std::optional<BridgeFailure> value);

    ConnectionRecord record_;
    std::optional<Instant> lastCommunication_;
    std::optional<BridgeFailure> failure_;
    std::filesystem::path directory_;
    SnapshotProvider snapshot_;
    std::shared_ptr<ReadService> service_;
    PrepareRetrieval prepareRetrieval_;
    std::shared_ptr<UnixBridgeServer> server_;
    std::shared_ptr<Executor> mainExecutor_;
    BridgeConnectionOptions options_;
    Observer observer_;
};

}  // namespace brelm
