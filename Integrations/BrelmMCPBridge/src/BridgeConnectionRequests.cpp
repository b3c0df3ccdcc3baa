// Answering the requests that the socket server hands over: authentication,
// "health", and the read path through the read service with the checks that
// keep an answer from outliving a change of the connection.

#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "brelm/BridgeConnection.hpp"

namespace brelm {

namespace {

constexpr std::string_view healthMethod = "health";
constexpr std::string_view libraryMoving = "the library is being moved";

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

// Why a request of another API version is refused, for the operator; empty
// when there is no memory to say it.
std::string versionMismatch(const BridgeRequest& request) noexcept {
    try {
        return "the request is for bridge API version " + std::to_string(request.bridgeAPIVersion()) +
               "; this host speaks version " + std::to_string(BridgeProtocol::version);
    } catch (...) {
        return {};
    }
}

// What the error behind a failed request says, for the operator; empty when
// it says nothing or there is no memory to copy it.
std::string operatorDetail(const std::exception_ptr& error) noexcept {
    try {
        try {
            std::rethrow_exception(error);
        } catch (const BridgeError& bridgeError) {
            if (bridgeError.detail().empty() && bridgeError.failure() == BridgeFailure::moving) {
                return std::string(libraryMoving);
            }
            return std::string(bridgeError.detail());
        } catch (const std::exception& other) {
            return other.what();
        }
    } catch (...) {
        // An error of no known type says nothing.
    }
    return {};
}

// One hop from the handler's thread to the main executor, waiting for what
// `work` returns there. Nothing comes back when the executor drops the work
// unrun (a stopped loop) or when `stop` is triggered first (the server no
// longer waits for the reply): an executor that has stopped serving must not
// hold the handler's thread, and with it the controller, forever. Work that
// was given up may still run later, so it owns everything it touches.
template <class Work>
auto hopToMain(Executor& executor, Work work, const std::stop_token& stop)
    -> std::optional<std::invoke_result_t<Work&>> {
    using Result = std::invoke_result_t<Work&>;
    struct Outcome {
        std::mutex lock;
        std::condition_variable_any settled;
        bool done = false;
        std::optional<Result> value;

        void settle(std::optional<Result> result) {
            {
                std::lock_guard guard(lock);
                if (done) return;
                done = true;
                value = std::move(result);
            }
            settled.notify_all();
        }
    };
    // Settles the outcome empty when the executor destroys the work unrun.
    struct Posted {
        std::shared_ptr<Outcome> outcome;
        Work work;
        ~Posted() { outcome->settle(std::nullopt); }
    };
    auto outcome = std::make_shared<Outcome>();
    std::shared_ptr<Posted> posted(new Posted{outcome, std::move(work)});
    executor.post([posted] {
        std::optional<Result> result;
        try {
            result.emplace(posted->work());
        } catch (...) {
            // A main-thread step that throws leaves the request unanswerable.
        }
        posted->outcome->settle(std::move(result));
    });
    posted.reset();

    std::unique_lock guard(outcome->lock);
    outcome->settled.wait(guard, stop, [&] { return outcome->done; });
    return std::move(outcome->value);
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
    if (auto refused = refusal(record_, request, stop, [this, &request] {
            recordRequestFailure(request, BridgeFailure::incompatible, versionMismatch(request));
        })) {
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
    // Every main-thread turn holds the controller weakly and owns copies of
    // what it reads: it may run after this thread has stopped waiting for it.
    const std::weak_ptr<BridgeConnection> weakSelf = weak_from_this();
    const auto unavailable = [] { return BridgeReply::withFailure(BridgeFailure::unavailable); };

    if (request.method() == healthMethod) {
        auto reply = hopToMain(*mainExecutor_, [this, weakSelf, request, stop]() -> BridgeReply {
            const auto self = weakSelf.lock();
            if (!self) return BridgeReply::withFailure(BridgeFailure::unavailable);
            return handle(request, stop);
        }, stop);
        return reply ? std::move(*reply) : unavailable();
    }

    // First main-thread turn: authenticate, take the snapshot, prune, prepare.
    using Prepared = std::variant<BridgeReply, ReadInFlight>;
    std::optional<Prepared> prepared = hopToMain(*mainExecutor_, [this, weakSelf, request, stop]() -> Prepared {
        const auto self = weakSelf.lock();
        if (!self) return BridgeReply::withFailure(BridgeFailure::unavailable);
        if (auto refused = refusal(record_, request, stop, [this, &request] {
                recordRequestFailure(request, BridgeFailure::incompatible, versionMismatch(request));
            })) {
            return *refused;
        }
        const std::uint64_t firstRevision = service_->retrievalRevision();
        SnapshotPtr snapshot;
        try {
            snapshot = snapshot_();
            if (!snapshot) throw std::runtime_error("the library gave no snapshot");
            if (snapshot->isMoving) {
                service_->invalidateContinuations();
                recordRequestFailure(request, BridgeFailure::moving, libraryMoving);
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
    }, stop);
    if (!prepared) return unavailable();
    if (auto* reply = std::get_if<BridgeReply>(&*prepared)) return std::move(*reply);
    auto& read = std::get<ReadInFlight>(*prepared);

    // The main thread stays free while the read service works.
    JSON result;
    try {
        result = service_->executeInBackground(request.method(), request.params(), read.scope, read.prepared, stop);
    } catch (...) {
        auto reply = hopToMain(*mainExecutor_, [this, weakSelf, error = std::current_exception(), request, stop,
                                                revision = read.secondRevision]() -> BridgeReply {
            const auto self = weakSelf.lock();
            if (!self) return BridgeReply::withFailure(BridgeFailure::unavailable);
            return mapError(error, request, stop, revision);
        }, stop);
        return reply ? std::move(*reply) : unavailable();
    }

    // Second turn: an answer that outlived a change of the connection is not delivered.
    auto deliver = [this, weakSelf, result = std::move(result), credential = read.credential, scope = read.scope,
                    revision = read.secondRevision]() mutable -> BridgeReply {
        const auto self = weakSelf.lock();
        if (!self) return BridgeReply::withFailure(BridgeFailure::unavailable);
        if (!record_.enabled) return BridgeReply::withFailure(BridgeFailure::off);
        if (record_.credential != credential) return BridgeReply::withFailure(BridgeFailure::off);
        if (service_->retrievalRevision() != revision) return BridgeReply::withFailure(BridgeFailure::staleCursor);
        if (!(record_.scope == scope)) return BridgeReply::withFailure(BridgeFailure::staleCursor);
        setLastCommunication(options_.clock());
        setFailure(std::nullopt);
        return BridgeReply::withResult(std::move(result));
    };
    auto reply = hopToMain(*mainExecutor_, std::move(deliver), stop);
    return reply ? std::move(*reply) : unavailable();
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
    if (!isUnrecorded(failure)) recordRequestFailure(request, failure, operatorDetail(error));
    return BridgeReply::withFailure(failure);
}

void BridgeConnection::recordRequestFailure(const BridgeRequest& request, BridgeFailure failure,
                                            std::string_view detail) {
    setFailure(failure);
    if (!options_.requestFailed) return;
    try {
        options_.requestFailed(request.method(), failure, detail);
    } catch (...) {
        // The operator misses the detail; the reply stays what it is.
    }
}

}  // namespace brelm
