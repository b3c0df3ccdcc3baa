// The operations through which the host drives the connection: restore,
// enable, change of scope, disconnect, shutdown and the readiness probe.

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "brelm/BridgeConnection.hpp"
#include "brelm/PrivateFiles.hpp"

namespace brelm {

namespace {

// What a command for an enabled connection is told while it is off.
constexpr std::string_view offDetail = "the connection is off";

SnapshotPtr takeSnapshot(const SnapshotProvider& provider) {
    SnapshotPtr snapshot = provider();
    if (!snapshot) throw std::runtime_error("the library gave no snapshot");
    return snapshot;
}

// The ids that name no project of the library, sorted for the operator.
std::vector<std::string> unknownProjects(const text::TextSet& ids, const LibrarySnapshot& snapshot) {
    text::TextSet existing;
    existing.reserve(snapshot.projects.size());
    for (const auto& project : snapshot.projects) existing.insert(project.id);
    std::vector<std::string> unknown;
    for (const auto& id : ids) {
        if (!existing.contains(id)) unknown.emplace_back(id);
    }
    std::sort(unknown.begin(), unknown.end());
    return unknown;
}

// Refuses a scope that names a project the library does not have, or that
// grants all recordings and projects at once; an empty scope only where
// `allowNothing`.
void requireValidScope(const BridgeScope& scope, const LibrarySnapshot& snapshot, bool allowNothing) {
    if (scope.allRecordings && !scope.projectIDs.empty()) {
        throw BridgeError(BridgeFailure::invalidRequest, "a scope of all recordings cannot also name projects");
    }
    if (!scope.allRecordings && scope.projectIDs.empty() && !allowNothing) {
        throw BridgeError(BridgeFailure::invalidRequest, "the scope grants nothing");
    }
    const std::vector<std::string> unknown = unknownProjects(scope.projectIDs, snapshot);
    if (unknown.empty()) return;
    std::string detail = unknown.size() == 1 ? "no project has the id " : "no projects have the ids ";
    for (std::size_t i = 0; i < unknown.size(); ++i) detail += (i == 0 ? "" : ", ") + unknown[i];
    throw BridgeError(BridgeFailure::invalidRequest, std::move(detail));
}

// What went wrong in the failure being handled, for the operator.
std::string detailOfCurrentError() noexcept {
    try {
        try {
            throw;
        } catch (const BridgeError& error) {
            return std::string(error.detail());
        } catch (const std::exception& error) {
            return error.what();
        }
    } catch (...) {
        // Of no kind that says more, or no memory to word it.
        return {};
    }
}

// What the readiness probe found: nothing when the server answered.
struct ProbeOutcome {
    std::optional<BridgeFailure> failure;
    std::string detail;  // for the operator; empty when not known
};

// The failure of the error being handled: a bridge failure as itself,
// anything else as `unavailable`.
BridgeFailure probeFailureOfCurrentError() noexcept {
    try {
        throw;
    } catch (const BridgeError& error) {
        return error.failure();
    } catch (...) {
        return BridgeFailure::unavailable;
    }
}

// Asks this controller's own server, as the extension would, whether it
// answers. Runs on a thread of its own, so nothing may escape: the detail is
// left empty when there is no memory to word it.
void probeServer(const std::filesystem::path& directory, const ClientTiming& timing, ProbeOutcome& outcome) noexcept {
    try {
        UnixBridgeClient::request("health", JSONObject{{"local_check", true}}, directory, timing);
    } catch (...) {
        outcome.failure = probeFailureOfCurrentError();
        outcome.detail = detailOfCurrentError();
    }
}

// A record that reading could not take back would leave the host saying "on"
// while every request and the next restore fail: refuse its scope instead.
// Measured with the encoder that writes the file.
void requireReadableRecord(const ConnectionRecord& record) {
    const std::size_t size = record.encoded().size();
    if (size > static_cast<std::size_t>(PrivateFiles::maxRecordBytes)) {
        throw BridgeError(BridgeFailure::invalidRequest, "the scope makes a connection record of " +
                                                             std::to_string(size) + " bytes, over the limit of " +
                                                             std::to_string(PrivateFiles::maxRecordBytes));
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
        // is: off in memory, the file left for the user to reconnect. Both are
        // recorded before the detail is worded, which needs memory.
        setRecord(ConnectionRecord::disabled());
        setFailure(BridgeFailure::unsafeConfiguration);
        throw BridgeError(BridgeFailure::unsafeConfiguration, detailOfCurrentError());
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
    requireValidScope(scope, *snapshot, false);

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
        // Recorded first: wording the detail needs memory.
        setFailure(BridgeFailure::unavailable);
        throw BridgeError(BridgeFailure::unavailable, detailOfCurrentError());
    }
}

void BridgeConnection::updateScope(const BridgeScope& scope) {
    if (!record_.enabled) throw BridgeError(BridgeFailure::off, std::string(offDetail));
    SnapshotPtr snapshot = takeSnapshot(snapshot_);
    // Unlike enabling, granting nothing is allowed: the connection stays on
    // and simply shows no recordings.
    requireValidScope(scope, *snapshot, true);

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
    std::string writeFailure;
    try {
        PrivateFiles::write(record_, directory_);
        setFailure(std::nullopt);
        return;
    } catch (...) {
        // Emptying the file in place also reads as "no connection".
        writeFailure = detailOfCurrentError();
    }
    std::string emptyFailure;
    try {
        PrivateFiles::revokeRecord(directory_);
        setFailure(std::nullopt);
        return;
    } catch (...) {
        emptyFailure = detailOfCurrentError();
    }
    setFailure(BridgeFailure::unsafeConfiguration);
    // Both attempts usually fail for the same reason: it is said once.
    std::string detail = writeFailure;
    if (emptyFailure != writeFailure) detail += "; emptying the record failed too: " + emptyFailure;
    throw BridgeError(BridgeFailure::unsafeConfiguration, std::move(detail));
}

void BridgeConnection::shutdown() {
    if (server_) server_->stop();
    server_.reset();
    setLastCommunication(std::nullopt);
    service_->invalidateContinuations();
}

void BridgeConnection::checkReadiness(
    std::function<void(std::optional<BridgeFailure>, std::string_view detail)> completion) {
    if (!record_.enabled) {
        mainExecutor_->post([completion = std::move(completion)] { completion(BridgeFailure::off, offDetail); });
        return;
    }
    // Everything the probe's thread needs to report is taken here: that thread
    // has nobody to tell when it runs out of memory, and the completion must
    // still run, once.
    auto outcome = std::make_shared<ProbeOutcome>();
    std::unique_ptr<PreparedPost> report = mainExecutor_->prepare(
        [self = shared_from_this(), credential = record_.credential, outcome, completion = std::move(completion)] {
            // A connection switched off or re-keyed meanwhile is not blamed.
            if (outcome->failure && self->record_.enabled && self->record_.credential == credential) {
                self->setFailure(outcome->failure);
            }
            completion(outcome->failure, outcome->detail);
        });
    // The probe runs off the main executor, which must stay free: this same
    // controller answers it there. The thread holds that executor until it has
    // sent its report: the completion may run, and the host let go of the
    // executor, while sending still wakes it.
    std::thread([directory = directory_, timing = options_.client, outcome, report = std::move(report),
                 executor = mainExecutor_]() noexcept {
        probeServer(directory, timing, *outcome);
        report->send();
    }).detach();
}

}  // namespace brelm
