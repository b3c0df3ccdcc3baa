/*
 * Gives the connection's status as display text and back again, builds the controller, and keeps
 * its record, last contact and failure, each setter telling the observer which property changed.
 * `status` derives the shown state from those three fields, and `pruneDeletedGrants` drops granted
 * projects the library no longer has, writing the file before the in-memory record.
 */
#include "brelm/BridgeConnection.hpp"

#include "brelm/PrivateFiles.hpp"

#include <utility>

namespace brelm {

namespace {

// Collects the ids of every project in the snapshot so each granted id can be checked for
// membership.
text::TextSet existingProjectIDs(const LibrarySnapshot& snapshot) {
    text::TextSet ids;
    ids.reserve(snapshot.projects.size());
    for (const auto& project : snapshot.projects) ids.insert(project.id);
    return ids;
}

}  // namespace

std::string_view BridgeConnection::displayText(Status status) noexcept {
    switch (status) {
        case Status::off: return "Off";
        case Status::waiting: return "Waiting for Claude";
        case Status::connected: return "Connected";
        case Status::attention: return "Needs attention";
    }
    // Reached only for a value outside the four named statuses, which then reads as "Off".
    return "Off";
}

// Reverse of `displayText`: tries each of the four statuses in turn and returns none for text no
// status produces.
std::optional<BridgeConnection::Status> BridgeConnection::status(std::string_view displayText) noexcept {
    for (Status status : {Status::off, Status::waiting, Status::connected, Status::attention}) {
        if (BridgeConnection::displayText(status) == displayText) return status;
    }
    return std::nullopt;
}

std::shared_ptr<BridgeConnection> BridgeConnection::create(std::filesystem::path directory,
                                                           std::shared_ptr<ReadService> service,
                                                           PrepareRetrieval prepareRetrieval, SnapshotProvider snapshot,
                                                           std::shared_ptr<Executor> mainExecutor,
                                                           BridgeConnectionOptions options) {
    // Built through a shared pointer so that `weak_from_this` and `shared_from_this` work for the
    // server's handler and the readiness probe.
    return std::shared_ptr<BridgeConnection>(new BridgeConnection(std::move(directory), std::move(service),
                                                                  std::move(prepareRetrieval), std::move(snapshot),
                                                                  std::move(mainExecutor), std::move(options)));
}

BridgeConnection::BridgeConnection(std::filesystem::path directory, std::shared_ptr<ReadService> service,
                                   PrepareRetrieval prepareRetrieval, SnapshotProvider snapshot,
                                   std::shared_ptr<Executor> mainExecutor, BridgeConnectionOptions options)
    : record_(ConnectionRecord::disabled()),
      directory_(std::move(directory)),
      snapshot_(std::move(snapshot)),
      service_(std::move(service)),
      prepareRetrieval_(std::move(prepareRetrieval)),
      mainExecutor_(std::move(mainExecutor)),
      options_(std::move(options)) {}

// The server is not stopped here: a server left running answers `unavailable`
// through its weakly held handler until the host stops it.
BridgeConnection::~BridgeConnection() = default;

void BridgeConnection::setObserver(Observer observer) { observer_ = std::move(observer); }

void BridgeConnection::setRecord(ConnectionRecord record) {
    record_ = std::move(record);
    if (observer_) observer_(Property::record);
}

void BridgeConnection::setLastCommunication(std::optional<Instant> value) {
    lastCommunication_ = value;
    if (observer_) observer_(Property::lastCommunication);
}

void BridgeConnection::setFailure(std::optional<BridgeFailure> value) {
    failure_ = value;
    if (observer_) observer_(Property::failure);
}

// Order matters: a recorded failure outranks being off, and being off outranks having had no
// contact.
BridgeConnection::Status BridgeConnection::status(Instant now) const {
    if (failure_) return Status::attention;
    if (!record_.enabled) return Status::off;
    if (!lastCommunication_) return Status::waiting;
    // Converted to seconds as a double before being compared with `connectedWindow`.
    const std::chrono::duration<double> interval = now - *lastCommunication_;
    // A contact stamped after `now` (clock adjustments) still counts as recent.
    return interval < connectedWindow ? Status::connected : Status::waiting;
}

void BridgeConnection::invalidateRetrievals(bool clearContinuations) {
    if (clearContinuations) {
        service_->invalidateContinuations();
    } else {
        service_->invalidateInFlight();
    }
}

void BridgeConnection::pruneDeletedGrants(const LibrarySnapshot& snapshot) {
    // While the library moves its projects may be missing from the snapshot.
    if (snapshot.isMoving) return;
    const text::TextSet existing = existingProjectIDs(snapshot);
    text::TextSet kept;
    for (const auto& id : record_.scope.projectIDs) {
        if (existing.contains(id)) kept.insert(id);
    }
    // Kept is a subset of the grants, so equal sizes mean nothing was removed; for grants {a, b}
    // where the snapshot has only a, kept is {a} and the record is rewritten.
    if (kept.size() == record_.scope.projectIDs.size()) return;

    ConnectionRecord pruned = record_;
    pruned.scope.projectIDs = std::move(kept);
    // Written before memory is updated: if the write throws, the record in memory stays as it was.
    PrivateFiles::write(pruned, directory_);
    setRecord(std::move(pruned));
    // Continuations issued under the old scope must not carry on under the narrower one.
    service_->invalidateContinuations();
}

}  // namespace brelm
