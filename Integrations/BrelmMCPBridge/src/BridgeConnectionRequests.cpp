// Answering the requests that the socket server hands over: authentication,
// "health", and the read path through the read service with the checks that
// keep an answer from outliving a change of the connection.

#include <exception>
#include <stdexcept>
#include <utility>
#include <variant>

#include "brelm/BridgeConnection.hpp"

namespace brelm {

namespace {

constexpr std::string_view healthMethod = "health";

JSON healthReply() { return JSON(JSONObject{{"bridge_api_version", JSON(BridgeProtocol::version)}, {"connected", true}}); }

bool isProbe(const JSONObject& params) {
    return JSON(params) == JSON(JSONObject{{"local_check", true}});
}

// Failures that only go back to the client: the connection itself is fine.
bool isUnrecorded(BridgeFailure failure) {
    switch (failure) {
        case BridgeFailure::invalidRequest:
        case BridgeFailure::unauthorized:
        case BridgeFailure::staleCursor:
        case BridgeFailure::responseTooLarge: return true;
        default: return false;
    }
}

}  // namespace

// What the read path keeps from its first main-thread turn for the second.
struct ReadInFlight {
    std::uint64_t secondRevision = 0;
    std::optional<std::string> credential;
    BridgeScope scope;
    ReadService::PreparedRetrieval prepared;
};

namespace {

// Checks C1 to C4; a reply when one of them refuses the request.
std::optional<BridgeReply> refusal(const ConnectionRecord& record, const BridgeRequest& request,
                                   const std::stop_token& stop, const std::function<void()>& recordIncompatible) {
    if (!record.enabled) return BridgeReply::withFailure(BridgeFailure::off);
    if (!record.credential || *record.credential != request.credential()) {
        return BridgeReply::withFailure(BridgeFailure::off);
    }
    if (request.bridgeAPIVersion() != BridgeProtocol::version) {
        recordIncompatible();
        return BridgeReply::withFailure(BridgeFailure::incompatible);
    }
    if (stop.stop_requested()) return BridgeReply::withFailure(BridgeFailure::unavailable);
    return std::nullopt;
}

}  // namespace

BridgeReply BridgeConnection::handle(const BridgeRequest& request, std::stop_token stop) {
    if (auto refused = refusal(record_, request, stop, [this] { setFailure(BridgeFailure::incompatible); })) {
        return *refused;
    }
    if (request.method() != healthMethod) return BridgeReply::withFailure(BridgeFailure::invalidRequest);

    if (request.params().empty()) {
        // The extension's start-up "health": contact from Claude.
        setLastCommunication(options_.clock());
        setFailure(std::nullopt);
    } else if (isProbe(request.params())) {
        // The host's own readiness probe is no contact, and a version mismatch
        // still needs the user's attention after it.
        if (failure_ != BridgeFailure::incompatible) setFailure(std::nullopt);
    } else {
        return BridgeReply::withFailure(BridgeFailure::invalidRequest);
    }
    return BridgeReply::withResult(healthReply());
}

BridgeReply BridgeConnection::handleInBackground(const BridgeRequest& request, std::stop_token stop) {
    if (request.method() == healthMethod) {
        return runOn(*mainExecutor_, [&] { return handle(request, stop); });
    }

    // First main-thread turn: authenticate, take the snapshot, prune, prepare.
    using Prepared = std::variant<BridgeReply, ReadInFlight>;
    Prepared prepared = runOn(*mainExecutor_, [&]() -> Prepared {
        if (auto refused = refusal(record_, request, stop, [this] { setFailure(BridgeFailure::incompatible); })) {
            return *refused;
        }
        const std::uint64_t firstRevision = service_->retrievalRevision();
        SnapshotPtr snapshot;
        try {
            snapshot = snapshot_();
            if (!snapshot) throw std::runtime_error("the library gave no snapshot");
            if (snapshot->isMoving) {
                service_->invalidateContinuations();
                setFailure(BridgeFailure::moving);
                return BridgeReply::withFailure(BridgeFailure::moving);
            }
            pruneDeletedGrants(*snapshot);
        } catch (...) {
            return mapError(std::current_exception(), request, stop, firstRevision);
        }
        ReadInFlight read;
        read.secondRevision = service_->retrievalRevision();
        read.credential = record_.credential;
        read.scope = record_.scope;
        try {
            if (prepareRetrieval_) {
                read.prepared = prepareRetrieval_();
            } else {
                read.prepared = ReadService::PreparedRetrieval{[snapshot] { return snapshot; },
                                                               service_->readMetadata(), service_->readContent()};
            }
        } catch (...) {
            return mapError(std::current_exception(), request, stop, read.secondRevision);
        }
        return read;
    });
    if (auto* reply = std::get_if<BridgeReply>(&prepared)) return *reply;
    auto& read = std::get<ReadInFlight>(prepared);

    // The main thread stays free while the read service works.
    JSON result;
    try {
        result = service_->executeInBackground(request.method(), request.params(), read.scope, read.prepared, stop);
    } catch (...) {
        auto error = std::current_exception();
        return runOn(*mainExecutor_, [&] { return mapError(error, request, stop, read.secondRevision); });
    }

    // Second turn: an answer that outlived a change of the connection is not delivered.
    return runOn(*mainExecutor_, [&] {
        if (!record_.enabled) return BridgeReply::withFailure(BridgeFailure::off);
        if (record_.credential != read.credential) return BridgeReply::withFailure(BridgeFailure::off);
        if (service_->retrievalRevision() != read.secondRevision) {
            return BridgeReply::withFailure(BridgeFailure::staleCursor);
        }
        if (!(record_.scope == read.scope)) return BridgeReply::withFailure(BridgeFailure::staleCursor);
        setLastCommunication(options_.clock());
        setFailure(std::nullopt);
        return BridgeReply::withResult(std::move(result));
    });
}

BridgeReply BridgeConnection::mapError(std::exception_ptr error, const BridgeRequest& request,
                                       const std::stop_token& stop, std::uint64_t revision) {
    if (!record_.enabled) return BridgeReply::withFailure(BridgeFailure::off);
    if (!record_.credential || *record_.credential != request.credential()) {
        return BridgeReply::withFailure(BridgeFailure::off);
    }
    if (stop.stop_requested()) return BridgeReply::withFailure(BridgeFailure::unavailable);
    if (service_->retrievalRevision() != revision) return BridgeReply::withFailure(BridgeFailure::staleCursor);

    BridgeFailure failure = BridgeFailure::readError;
    try {
        std::rethrow_exception(error);
    } catch (const BridgeError& bridgeError) {
        failure = bridgeError.failure();
    } catch (...) {
        // Any other error (the host's snapshot provider, a file write, an
        // encoding error) is a read error for the user.
    }
    if (!isUnrecorded(failure)) setFailure(failure);
    return BridgeReply::withFailure(failure);
}

}  // namespace brelm
