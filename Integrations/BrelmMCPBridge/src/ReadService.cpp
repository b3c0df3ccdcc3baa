// The read service's runner and cursor store: one retrieval at a time on the
// service's own queue, a revision counter that makes overtaken retrievals
// stale, and the cursors that continue a request page by page.

#include "brelm/ReadService.hpp"

#include <algorithm>
#include <exception>
#include <future>
#include <stdexcept>
#include <utility>

#include "ReadInternals.hpp"
#include "ReadScopeView.hpp"

namespace brelm {

namespace {

constexpr const char* retrievalQueueLabel = "app.brelm.bridge.read-service.retrieval";

// The stop flag of one retrieval. Set only by the caller's stop callback, read
// only by the stop test on the worker; never locked together with the
// service's cursor lock.
class Cancellation {
public:
    void stop() {
        std::lock_guard guard(lock_);
        stopped_ = true;
    }

    bool stopped() {
        std::lock_guard guard(lock_);
        return stopped_;
    }

private:
    std::mutex lock_;
    bool stopped_ = false;
};

// Removes the one entry with the earliest expiry; of several with the same
// expiry, the first met in the walk goes.
template <class Store>
void evictEarliestExpiry(Store& store) {
    auto earliest = store.begin();
    for (auto entry = store.begin(); entry != store.end(); ++entry) {
        if (entry->second.expires < earliest->second.expires) earliest = entry;
    }
    if (earliest != store.end()) store.erase(earliest);
}

// The worker block's steps after the stop test that opens it: snapshot,
// executor, a second stop test and the size limit of the encoded answer.
JSON runRetrieval(ReadService& service, const ReadService::Executor& executorOverride, const std::string& method,
                  const JSONObject& params, const BridgeScope& scope, const ReadService::PreparedRetrieval& prepared,
                  const ReadService::StopTest& stopTest, std::size_t maxAnswerBytes) {
    if (stopTest()) throw BridgeError{BridgeFailure::staleCursor};
    const SnapshotPtr snapshot = prepared.snapshot();
    // No snapshot is the host function's failure, reported like any error it throws.
    if (!snapshot) throw std::runtime_error("the library gave no snapshot");
    JSON answer = executorOverride ? executorOverride(method, params, scope, *snapshot, &prepared, stopTest)
                                   : service.execute(method, params, scope, snapshot, &prepared, stopTest);
    if (stopTest()) throw BridgeError{BridgeFailure::staleCursor};
    if (answer.data().size() > maxAnswerBytes) throw BridgeError{BridgeFailure::responseTooLarge};
    return answer;
}

}  // namespace

std::shared_ptr<ReadService> ReadService::create(MetadataReader readMetadata, ContentReader readContent,
                                                 TextMatcher matches, ReadServiceOptions options) {
    return std::shared_ptr<ReadService>(
        new ReadService(std::move(readMetadata), std::move(readContent), std::move(matches), std::move(options)));
}

ReadService::ReadService(MetadataReader readMetadata, ContentReader readContent, TextMatcher matches,
                         ReadServiceOptions options)
    : readMetadata_(std::move(readMetadata)),
      readContent_(std::move(readContent)),
      matches_(std::move(matches)),
      options_(std::move(options)),
      views_(std::make_unique<read::ScopeViewCache>()),
      worker_(std::make_unique<SerialQueue>(retrievalQueueLabel)) {}

ReadService::~ReadService() = default;

void ReadService::invalidateContinuations() {
    std::lock_guard guard(cursorLock_);
    ++revision_;  // unsigned: the largest value wraps to 0
    cursors_.clear();
}

void ReadService::invalidateInFlight() {
    std::lock_guard guard(cursorLock_);
    ++revision_;
}

std::uint64_t ReadService::retrievalRevision() const {
    std::lock_guard guard(cursorLock_);
    return revision_;
}

void ReadService::setRetrievalRevisionForTesting(std::uint64_t revision) {
    std::lock_guard guard(cursorLock_);
    revision_ = revision;
}

void ReadService::setExecutorForTesting(Executor executor) { executorOverride_ = std::move(executor); }

JSON ReadService::executeInBackground(std::string_view method, const JSONObject& params, const BridgeScope& scope,
                                      PreparedRetrieval prepared, std::stop_token stop) {
    const std::uint64_t startRevision = retrievalRevision();
    auto cancellation = std::make_shared<Cancellation>();
    // The two locks are taken one after the other, never together.
    StopTest stopTest = [this, cancellation, startRevision] {
        if (cancellation->stopped()) return true;
        return retrievalRevision() != startRevision;
    };
    Executor executor = executorOverride_;

    auto answer = std::make_shared<std::promise<JSON>>();
    std::future<JSON> future = answer->get_future();
    {
        // Runs at once when the caller is already stopped; removed before the
        // answer is looked at.
        std::stop_callback onStop(stop, [cancellation] { cancellation->stop(); });
        // The block keeps the service alive until it has run.
        worker_->async([self = shared_from_this(), answer, executor = std::move(executor), method = std::string(method),
                        params, scope, prepared = std::move(prepared), stopTest = std::move(stopTest),
                        maxAnswerBytes = options_.maxAnswerBytes] {
            try {
                answer->set_value(
                    runRetrieval(*self, executor, method, params, scope, prepared, stopTest, maxAnswerBytes));
            } catch (...) {
                // Every failure of the retrieval goes to the caller unchanged.
                answer->set_exception(std::current_exception());
            }
        });
        future.wait();
    }
    JSON result = future.get();
    if (stop.stop_requested()) throw RetrievalCancelled();
    return result;
}

ReadService::Page ReadService::page(const JSONObject& params, std::string_view signature, std::int64_t total,
                                    std::int64_t size) {
    std::lock_guard guard(cursorLock_);
    const Instant now = options_.clock();
    std::erase_if(cursors_, [now](const auto& entry) { return entry.second.expires <= now; });

    const std::optional<std::string> cursor = string("cursor", params, read::maxCursorParameter);
    std::int64_t start = 0;
    if (cursor) {
        const auto found = cursors_.find(*cursor);
        if (found == cursors_.end()) throw BridgeError{BridgeFailure::staleCursor};
        const Continuation& continuation = found->second;
        if (continuation.signature != signature) throw BridgeError{BridgeFailure::staleCursor};
        if (continuation.offset > total) throw BridgeError{BridgeFailure::staleCursor};
        start = continuation.offset;
    }

    const std::int64_t next = start + size;
    JSON nextCursor = nullptr;
    if (next < total) {
        if (cursors_.size() >= options_.maxCursors) evictEarliestExpiry(cursors_);
        std::string token = BridgeProtocol::randomToken();
        cursors_.insert_or_assign(token, Continuation{std::string(signature), next, now + options_.cursorLifetime});
        nextCursor = JSON(std::move(token));
    }
    JSONObject info{
        {"next_cursor", std::move(nextCursor)},
        {"complete", JSON(next >= total)},
        {"total_candidates", JSON(total)},
    };
    return Page{start, std::min(total, next), std::move(info)};
}

}  // namespace brelm
