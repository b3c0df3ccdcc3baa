// The operations through which the host drives the connection: restore,
// enable, change of scope, disconnect, shutdown and the readiness probe.

#include <stdexcept>
#include <thread>
#include <utility>

#include "brelm/BridgeConnection.hpp"
#include "brelm/PrivateFiles.hpp"

namespace brelm {

namespace {

SnapshotPtr takeSnapshot(const SnapshotProvider& provider) {
    SnapshotPtr snapshot = provider();
    if (!snapshot) throw std::runtime_error("the library gave no snapshot");
    return snapshot;
}

bool allExist(const text::TextSet& ids, const LibrarySnapshot& snapshot) {
    text::TextSet existing;
    existing.reserve(snapshot.projects.size());
    for (const auto& project : snapshot.projects) existing.insert(project.id);
    for (const auto& id : ids) {
        if (!existing.contains(id)) return false;
    }
    return true;
}

// A record that reading could not take back would leave the host saying "on"
// while every request and the next restore fail: refuse its scope instead.
// Measured with the encoder that writes the file.
void requireReadableRecord(const ConnectionRecord& record) {
    if (record.encoded().size() > static_cast<std::size_t>(PrivateFiles::maxRecordBytes)) {
        throw BridgeError(BridgeFailure::invalidRequest);
    }
}

}  // namespace

void BridgeConnection::restore() {
    try {
        std::optional<ConnectionRecord> saved = PrivateFiles::record(directory_);
        setRecord(saved ? std::move(*saved) : ConnectionRecord::disabled());
        if (!record_.enabled) return;
        SnapshotPtr snapshot = takeSnapshot(snapshot_);
        pruneDeletedGrants(*snapshot);
        start();
    } catch (...) {
        // Whatever went wrong, the saved connection cannot be trusted as it
        // is: off in memory, the file left for the user to reconnect.
        setRecord(ConnectionRecord::disabled());
        setFailure(BridgeFailure::unsafeConfiguration);
        throw BridgeError(BridgeFailure::unsafeConfiguration);
    }
}

void BridgeConnection::start() {
    if (server_) return;
    // The handler holds the controller weakly: a server that outlives its
    // controller answers `unavailable` instead of keeping it alive.
    std::weak_ptr<BridgeConnection> weakSelf = weak_from_this();
    auto handler = [weakSelf](const BridgeRequest& request, std::stop_token stop) -> BridgeReply {
        std::shared_ptr<BridgeConnection> self = weakSelf.lock();
        if (!self) return BridgeReply::withFailure(BridgeFailure::unavailable);
        return self->handleInBackground(request, std::move(stop));
    };
    server_ = UnixBridgeServer::start(directory_, std::move(handler), options_.server);
}

void BridgeConnection::enable(const BridgeScope& scope) {
    SnapshotPtr snapshot = takeSnapshot(snapshot_);
    const bool valid = scope.allRecordings ? scope.projectIDs.empty()
                                           : !scope.projectIDs.empty() && allExist(scope.projectIDs, *snapshot);
    if (!valid) throw BridgeError(BridgeFailure::invalidRequest);

    ConnectionRecord enabled;
    enabled.enabled = true;
    enabled.credential = record_.enabled && record_.credential ? *record_.credential : BridgeProtocol::randomToken();
    enabled.scope = scope;
    requireReadableRecord(enabled);
    PrivateFiles::write(enabled, directory_);

    setRecord(std::move(enabled));
    setFailure(std::nullopt);
    setLastCommunication(std::nullopt);
    service_->invalidateContinuations();
    try {
        start();
    } catch (...) {
        setFailure(BridgeFailure::unavailable);
        throw BridgeError(BridgeFailure::unavailable);
    }
}

void BridgeConnection::updateScope(const BridgeScope& scope) {
    if (!record_.enabled) throw BridgeError(BridgeFailure::off);
    SnapshotPtr snapshot = takeSnapshot(snapshot_);
    // Unlike enabling, granting nothing is allowed: the connection stays on
    // and simply shows no recordings.
    const bool valid = allExist(scope.projectIDs, *snapshot) && (!scope.allRecordings || scope.projectIDs.empty());
    if (!valid) throw BridgeError(BridgeFailure::invalidRequest);

    ConnectionRecord updated = record_;
    updated.scope = scope;
    requireReadableRecord(updated);
    PrivateFiles::write(updated, directory_);
    setRecord(std::move(updated));
    service_->invalidateContinuations();
}

void BridgeConnection::disconnect() {
    shutdown();
    setRecord(ConnectionRecord::disabled());
    try {
        PrivateFiles::write(record_, directory_);
        setFailure(std::nullopt);
        return;
    } catch (...) {
        // Emptying the file in place also reads as "no connection".
    }
    try {
        PrivateFiles::revokeRecord(directory_);
        setFailure(std::nullopt);
        return;
    } catch (...) {
    }
    setFailure(BridgeFailure::unsafeConfiguration);
    throw BridgeError(BridgeFailure::unsafeConfiguration);
}

void BridgeConnection::shutdown() {
    if (server_) server_->stop();
    server_.reset();
    setLastCommunication(std::nullopt);
    service_->invalidateContinuations();
}

void BridgeConnection::checkReadiness(std::function<void(std::optional<BridgeFailure>)> completion) {
    if (!record_.enabled) {
        mainExecutor_->post([completion = std::move(completion)] { completion(BridgeFailure::off); });
        return;
    }
    // The probe runs off the main executor, which must stay free: this same
    // controller answers it there.
    std::thread([self = shared_from_this(), credential = record_.credential, completion = std::move(completion)] {
        std::optional<BridgeFailure> failure;
        try {
            UnixBridgeClient::request("health", JSONObject{{"local_check", true}}, self->directory_,
                                      self->options_.client);
        } catch (const BridgeError& error) {
            failure = error.failure();
        } catch (...) {
            failure = BridgeFailure::unavailable;
        }
        self->mainExecutor_->post([self, credential, failure, completion] {
            // A connection switched off or re-keyed meanwhile is not blamed.
            if (failure && self->record_.enabled && self->record_.credential == credential) self->setFailure(failure);
            completion(failure);
        });
    }).detach();
}

}  // namespace brelm
