#pragma once

// The read service: answers "list_projects", "list_items", "search_items" and
// "get_item" over a library snapshot, one retrieval at a time on its own
// serial queue, in pages tied to cursors.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "brelm/Concurrency.hpp"
#include "brelm/JSON.hpp"
#include "brelm/LibraryRecords.hpp"
#include "brelm/Protocol.hpp"
#include "brelm/Time.hpp"

namespace brelm {

namespace read {
class ScopeViewCache;
}

// What the host application supplies.
// The current library; may throw (any error).
using SnapshotProvider = std::function<SnapshotPtr()>;
// A recording's saved metadata (any JSON); may throw (any error).
using MetadataReader = std::function<JSON(const ItemRef&)>;
// A recording's saved text of a kind ("summary", "transcript", "notes"); never throws.
using ContentReader = std::function<SavedContent(const ItemRef&, std::string_view kind)>;
// Whether `text` matches `query` (the query already trimmed).
using TextMatcher = std::function<bool(std::string_view text, std::string_view query)>;

// Limits and clock of the read service; tests pass shorter ones.
struct ReadServiceOptions {
    std::chrono::seconds cursorLifetime{600};
    std::size_t maxCursors = 128;
    // 262,144 less 128: room for the reply envelope on the socket.
    std::size_t maxAnswerBytes = 262016;
    std::function<Instant()> clock = [] { return std::chrono::system_clock::now(); };
};

// The task-cancellation failure of a retrieval whose caller was cancelled
// after the answer was ready.
struct RetrievalCancelled : std::runtime_error {
    RetrievalCancelled() : std::runtime_error("retrieval cancelled") {}
};

class ReadService : public std::enable_shared_from_this<ReadService> {
public:
    // The functions that serve one read request.
    struct PreparedRetrieval {
        SnapshotProvider snapshot;
        MetadataReader metadata;
        ContentReader content;
    };

    // The stop test of one retrieval: true when its answer will be thrown away.
    using StopTest = std::function<bool()>;

    // What answers one request once the runner has a snapshot. The default is
    // `execute`; tests of the runner supply their own.
    using Executor = std::function<JSON(std::string_view method, const JSONObject& params, const BridgeScope& scope,
                                        const LibrarySnapshot& snapshot, const PreparedRetrieval* readers,
                                        const StopTest& cancelled)>;

    static std::shared_ptr<ReadService> create(MetadataReader readMetadata, ContentReader readContent,
                                               TextMatcher matches, ReadServiceOptions options = {});

    const MetadataReader& readMetadata() const noexcept { return readMetadata_; }
    const ContentReader& readContent() const noexcept { return readContent_; }
    const TextMatcher& matches() const noexcept { return matches_; }
    const ReadServiceOptions& options() const noexcept { return options_; }

    // Revision incremented (wrapping) and every cursor dropped.
    void invalidateContinuations();
    // Revision incremented (wrapping); cursors stay valid.
    void invalidateInFlight();
    std::uint64_t retrievalRevision() const;

    // Runs one retrieval on the service's queue and blocks the calling thread
    // until it is answered; call it off the main thread. Throws BridgeError
    // (staleCursor, responseTooLarge and the executor's failures), the
    // snapshot's or executor's own errors unchanged (a null snapshot as
    // std::runtime_error), or RetrievalCancelled when `stop` was triggered
    // after the answer was ready.
    JSON executeInBackground(std::string_view method, const JSONObject& params, const BridgeScope& scope,
                             PreparedRetrieval prepared, std::stop_token stop = {});

    // Answers one request over `snapshot` (validation, scope, signature,
    // method). Runs on the service's queue. What depends only on the snapshot
    // and the scope is kept for the requests that follow over both, so that
    // their pages cost a page however large the library.
    JSON execute(std::string_view method, const JSONObject& params, const BridgeScope& scope,
                 const SnapshotPtr& snapshot, const PreparedRetrieval* readers, const StopTest& cancelled);
    // The same over a snapshot that may change in place: nothing is kept.
    JSON execute(std::string_view method, const JSONObject& params, const BridgeScope& scope,
                 const LibrarySnapshot& snapshot, const PreparedRetrieval* readers, const StopTest& cancelled);

    // One page over `total` candidates (or characters): validates the request's
    // "cursor" and issues the next one. `info` is {"next_cursor", "complete",
    // "total_candidates"}.
    struct Page {
        std::int64_t start = 0;
        std::int64_t end = 0;
        JSONObject info;
    };
    Page page(const JSONObject& params, std::string_view signature, std::int64_t total, std::int64_t size);

    // Parameter readers; every malformed value throws BridgeError(invalidRequest).
    static std::optional<std::string> string(std::string_view key, const JSONObject& params, std::int64_t max);
    static std::int64_t integer(std::string_view key, const JSONObject& params, std::int64_t defaultValue,
                                std::int64_t lowest, std::int64_t highest);
    // A date bound: a calendar day's first instant in `zone`, or a date-time in its own zone.
    static std::optional<WideInstant> date(std::string_view key, const JSONObject& params, const TimeZone& zone);

    // The roots and every project whose chain of parent links reaches one.
    static text::TextSet descendants(const text::TextSet& roots, std::span<const BridgeProject> projects);
    static text::TextSet descendants(const text::TextSet& roots, std::span<const BridgeProject* const> projects);

    // {"evidence", "coverage", "saved_content_only": true, "time_zone"}.
    static JSON envelope(JSON evidence, JSON coverage, const TimeZone& zone);

    // For tests of the runner: replaces `execute`.
    void setExecutorForTesting(Executor executor);
    // For tests of the revision's wrap-around: sets the counter.
    void setRetrievalRevisionForTesting(std::uint64_t revision);

    ~ReadService();

private:
    struct Continuation {
        std::string signature;
        std::int64_t offset = 0;
        Instant expires;
    };

    ReadService(MetadataReader readMetadata, ContentReader readContent, TextMatcher matches,
                ReadServiceOptions options);

    MetadataReader readMetadata_;
    ContentReader readContent_;
    TextMatcher matches_;
    ReadServiceOptions options_;
    std::unordered_map<std::string, Continuation> cursors_;
    mutable std::mutex cursorLock_;  // guards cursors_ and revision_
    std::uint64_t revision_ = 0;
    Executor executorOverride_;
    // The views of the latest snapshot under the latest scopes; the cache has
    // its own lock.
    std::unique_ptr<read::ScopeViewCache> views_;
    std::unique_ptr<SerialQueue> worker_;
};

}  // namespace brelm
