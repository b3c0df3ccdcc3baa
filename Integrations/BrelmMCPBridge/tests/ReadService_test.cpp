// The read service's cursor store (page arithmetic, expiry, eviction) and its
// retrieval runner (stop tests, revision, size limit, failures).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "TestSupport.hpp"
#include "brelm/ReadService.hpp"

namespace brelm {
namespace {

using std::chrono::seconds;

// A clock that moves only when the test moves it.
struct ManualClock {
    // Starts 24*365*55 hours after Instant{}. The instant is shared, so copies of function() see
    // every advance().
    std::shared_ptr<Instant> now = std::make_shared<Instant>(Instant{} + std::chrono::hours(24 * 365 * 55));
    // A const member can still advance, because only the pointee changes.
    void advance(std::chrono::seconds by) const { *now += by; }
    std::function<Instant()> function() const {
        // Captures the shared_ptr by value, so the returned function outlives this clock object
        // and stays linked to it.
        return [now = now] { return *now; };
    }
};

// A service whose metadata reader returns empty JSON, whose content reader reports absent and
// whose matcher never matches. These tests drive page() and the runner directly.
std::shared_ptr<ReadService> makeService(ReadServiceOptions options = {}) {
    return ReadService::create([](const ItemRef&) { return JSON(); },
                               [](const ItemRef&, std::string_view) { return SavedContent::absent(); },
                               [](std::string_view, std::string_view) { return false; }, std::move(options));
}

using testing::failureOf;

// Request params that hold only a cursor.
JSONObject withCursor(const JSON& cursor) { return JSONObject{{"cursor", cursor}}; }

// Returns nullopt on a null next_cursor, so the tests can use it as the "issued a cursor" check.
std::optional<std::string> nextCursor(const ReadService::Page& page) {
    const JSON& next = page.info.at("next_cursor");
    if (next.isNull()) return std::nullopt;
    return *next.string();
}

class CursorStoreTest : public ::testing::Test {
protected:
    ManualClock clock;
    // Cursor expiry is measured on the manual clock.
    std::shared_ptr<ReadService> service = makeService(ReadServiceOptions{.clock = clock.function()});
};

// 45 candidates at page size 20 give the windows [0,20), [20,40) and [40,45), each continued by
// the previous page's cursor.
TEST_F(CursorStoreTest, PagesThroughFortyFiveCandidatesInThreeWindows) {
    ReadService::Page first = service->page({}, "sig", 45, 20);
    EXPECT_EQ(first.start, 0);
    EXPECT_EQ(first.end, 20);
    EXPECT_EQ(first.info.at("complete"), JSON(false));
    EXPECT_EQ(first.info.at("total_candidates"), JSON(45));
    ASSERT_TRUE(nextCursor(first));
    // Issued cursors are 64 lowercase hex characters.
    EXPECT_THAT(*nextCursor(first), ::testing::MatchesRegex("[0-9a-f]{64}"));

    ReadService::Page second = service->page(withCursor(*nextCursor(first)), "sig", 45, 20);
    EXPECT_EQ(second.start, 20);
    EXPECT_EQ(second.end, 40);
    ASSERT_TRUE(nextCursor(second));

    ReadService::Page last = service->page(withCursor(*nextCursor(second)), "sig", 45, 20);
    EXPECT_EQ(last.start, 40);
    EXPECT_EQ(last.end, 45);
    EXPECT_EQ(last.info.at("next_cursor"), JSON(nullptr));
    EXPECT_EQ(last.info.at("complete"), JSON(true));
    // The last page's info has exactly next_cursor, complete and total_candidates.
    EXPECT_EQ(last.info.size(), 3u);
}

TEST_F(CursorStoreTest, APageThatReachesTheEndIssuesAndEvictsNothing) {
    // A store of just one cursor makes any extra issue evict the live one.
    service = makeService(ReadServiceOptions{.maxCursors = 1, .clock = clock.function()});
    // Takes the only slot, with a cursor to offset 20.
    const std::string live = *nextCursor(service->page({}, "sig", 40, 20));

    struct Case {
        std::int64_t total, size;
    };
    // Totals of 0, 20 and 5 all end within a first page of 20, so no cursor is issued.
    for (const Case& c : {Case{0, 20}, Case{20, 20}, Case{5, 20}}) {
        ReadService::Page page = service->page({}, "other", c.total, c.size);
        EXPECT_EQ(page.start, 0);
        EXPECT_EQ(page.end, c.total);
        EXPECT_EQ(page.info.at("next_cursor"), JSON(nullptr));
        EXPECT_EQ(page.info.at("complete"), JSON(true));
        EXPECT_EQ(page.info.at("total_candidates"), JSON(c.total));
    }
    // The store of one was never touched, so the earlier cursor still continues.
    EXPECT_EQ(service->page(withCursor(live), "sig", 40, 20).start, 20);
}

// Using a cursor does not remove it. Each use gives the same window and issues a new, different
// cursor for the next one.
TEST_F(CursorStoreTest, ACursorIsNotConsumedByUse) {
    const std::string cursor = *nextCursor(service->page({}, "sig", 100, 10));
    ReadService::Page once = service->page(withCursor(cursor), "sig", 100, 10);
    ReadService::Page twice = service->page(withCursor(cursor), "sig", 100, 10);
    EXPECT_EQ(once.start, twice.start);
    EXPECT_EQ(once.end, twice.end);
    EXPECT_NE(*nextCursor(once), *nextCursor(twice));
}

// A cursor presented with another signature is stale but is not discarded.
TEST_F(CursorStoreTest, AnotherSignatureIsStaleAndLeavesTheCursorValidForItsOwn) {
    const std::string cursor = *nextCursor(service->page({}, "sig", 45, 20));
    EXPECT_EQ(failureOf([&] { service->page(withCursor(cursor), "changed", 45, 20); }), BridgeFailure::staleCursor);
    EXPECT_EQ(service->page(withCursor(cursor), "sig", 45, 20).start, 20);
}

// A cursor's offset is checked against the total given when it is presented, not the total at
// issue.
TEST_F(CursorStoreTest, AnOffsetAtTheTotalGivesAnEmptyLastPageAndBeyondItIsStale) {
    const std::string cursor = *nextCursor(service->page({}, "sig", 45, 20));  // offset 20

    // Offset 20 with a total of 20 yields an empty, complete last page.
    ReadService::Page empty = service->page(withCursor(cursor), "sig", 20, 20);
    EXPECT_EQ(empty.start, 20);
    EXPECT_EQ(empty.end, 20);
    EXPECT_EQ(empty.info.at("complete"), JSON(true));
    EXPECT_EQ(empty.info.at("next_cursor"), JSON(nullptr));

    // Offset 20 beyond a total of 19 is stale.
    EXPECT_EQ(failureOf([&] { service->page(withCursor(cursor), "sig", 19, 20); }), BridgeFailure::staleCursor);
}

// A cursor is accepted through 599 seconds after issue and refused at 600.
TEST_F(CursorStoreTest, ACursorExpiresSixHundredSecondsAfterItsIssue) {
    const std::string cursor = *nextCursor(service->page({}, "sig", 45, 20));
    clock.advance(seconds(599));
    EXPECT_EQ(service->page(withCursor(cursor), "sig", 45, 20).start, 20);
    clock.advance(seconds(1));
    EXPECT_EQ(failureOf([&] { service->page(withCursor(cursor), "sig", 45, 20); }), BridgeFailure::staleCursor);
}

// Each cursor is issued one second after the last, so the first one expires earliest. The 129th
// issue evicts it, and the other 128 remain valid.
TEST_F(CursorStoreTest, TheHundredTwentyNinthCursorEvictsTheEarliestExpiry) {
    // Every cursor continues to a last page (total 40, size 20), so checking
    // one issues nothing further.
    std::vector<std::string> cursors;
    for (int index = 0; index < 129; ++index) {
        cursors.push_back(*nextCursor(service->page({}, "sig", 40, 20)));
        clock.advance(seconds(1));
    }
    EXPECT_EQ(failureOf([&] { service->page(withCursor(cursors.front()), "sig", 40, 20); }),
              BridgeFailure::staleCursor);
    for (std::size_t index = 1; index < cursors.size(); ++index) {
        EXPECT_EQ(service->page(withCursor(cursors[index]), "sig", 40, 20).start, 20) << index;
    }
}

// Cursor values that are not a non-empty string of at most 128 characters are invalidRequest;
// well-formed unknown ones are staleCursor.
TEST_F(CursorStoreTest, MalformedCursorIsInvalidAndAnUnknownOneIsStale) {
    struct Case {
        const char* name;
        JSON cursor;
        BridgeFailure failure;
    };
    const Case cases[] = {
        {"empty", JSON(""), BridgeFailure::invalidRequest},
        {"number", JSON(5), BridgeFailure::invalidRequest},
        {"null", JSON(nullptr), BridgeFailure::invalidRequest},
        {"129 characters", JSON(std::string(129, 'a')), BridgeFailure::invalidRequest},
        {"128 characters", JSON(std::string(128, 'a')), BridgeFailure::staleCursor},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failureOf([&] { service->page(withCursor(c.cursor), "sig", 45, 20); }), c.failure) << c.name;
    }
}

// invalidateInFlight raises the retrieval revision and keeps cursors. invalidateContinuations
// raises it too and drops every cursor.
TEST_F(CursorStoreTest, InvalidationsKeepOrDropCursors) {
    const std::string cursor = *nextCursor(service->page({}, "sig", 45, 20));
    service->invalidateInFlight();
    EXPECT_EQ(service->retrievalRevision(), 1u);
    EXPECT_EQ(service->page(withCursor(cursor), "sig", 45, 20).start, 20);

    service->invalidateContinuations();
    EXPECT_EQ(service->retrievalRevision(), 2u);
    EXPECT_EQ(failureOf([&] { service->page(withCursor(cursor), "sig", 45, 20); }), BridgeFailure::staleCursor);
}

// --- The retrieval runner -------------------------------------------------------------------------------------------

LibrarySnapshot emptyLibrary() {
    // An empty library with generation g1, which the executor test checks for.
    LibrarySnapshot library;
    library.generation = "g1";
    return library;
}

// Prepared retrieval with the given snapshot provider and readers that return empty metadata and
// absent content.
ReadService::PreparedRetrieval preparedWith(std::function<SnapshotPtr()> snapshot) {
    return ReadService::PreparedRetrieval{
        std::move(snapshot),
        [](const ItemRef&) { return JSON(); },
        [](const ItemRef&, std::string_view) { return SavedContent::absent(); },
    };
}

// A snapshot provider that counts its calls.
struct CountingSnapshot {
    // The counter is shared, so copies of the provider inside prepared retrievals all update the
    // same count.
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    ReadService::PreparedRetrieval prepared() const {
        return preparedWith([calls = calls] {
            ++*calls;
            return std::make_shared<const LibrarySnapshot>(emptyLibrary());
        });
    }
};

// Holds the worker inside a retrieval until released.
struct Gate {
    // entered is set by the worker once inside the executor; release is set by the test to let it
    // finish.
    std::promise<void> entered, release;
    // Shared, so the executor lambda can wait on it from the worker thread.
    std::shared_future<void> released = release.get_future().share();
};

using StopTest = ReadService::StopTest;

// An executor that answers with `body(cancelled)`.
ReadService::Executor answering(std::function<JSON(const StopTest&)> body) {
    // Ignores the request and snapshot and returns whatever body produces from the stop test.
    return [body = std::move(body)](std::string_view, const JSONObject&, const BridgeScope&, const LibrarySnapshot&,
                                    const ReadService::PreparedRetrieval*, const StopTest& cancelled) {
        return body(cancelled);
    };
}

class RunnerTest : public ::testing::Test {
protected:
    // Each test starts with a fresh service, whose executor may be replaced per test.
    std::shared_ptr<ReadService> service = makeService();
    CountingSnapshot snapshot;

    // Runs list_items in the background with an empty scope, the counting snapshot provider and an
    // optional caller stop token.
    JSON run(std::stop_token stop = {}) {
        return service->executeInBackground("list_items", {}, {}, snapshot.prepared(), stop);
    }

    // Waits until a retrieval submitted from another thread is queued behind
    // the running one: each submitted block holds the service.
    void waitForQueuedBehindOne() const {
        while (service.use_count() < 3) std::this_thread::yield();
    }
};

// The executor receives the method, params and scope as given, the snapshot from the provider,
// non-null prepared readers and a stop test that has not fired.
TEST_F(RunnerTest, HandsTheExecutorTheRequestSnapshotAndPreparedReaders) {
    service->setExecutorForTesting([](std::string_view method, const JSONObject& params, const BridgeScope& scope,
                                      const LibrarySnapshot& library, const ReadService::PreparedRetrieval* readers,
                                      const ReadService::StopTest& cancelled) {
        EXPECT_EQ(method, "get_item");
        EXPECT_EQ(params.at("id"), JSON("c1"));
        EXPECT_TRUE(scope.allowNotes);
        EXPECT_EQ(library.generation, "g1");
        EXPECT_NE(readers, nullptr);
        EXPECT_FALSE(cancelled());
        return JSON("answer");
    });
    BridgeScope scope;
    scope.allowNotes = true;
    // allowNotes is set so the executor can check that the scope was passed through.
    JSON answer = service->executeInBackground("get_item", {{"id", JSON("c1")}}, scope, snapshot.prepared());
    EXPECT_EQ(answer, JSON("answer"));
}

// The runner measures the answer's encoded JSON size and refuses anything over 262016 bytes with
// responseTooLarge.
TEST_F(RunnerTest, TheEncodedAnswerMayTakeAtMost262016Bytes) {
    struct Case {
        std::size_t encodedBytes;
        bool passes;
    };
    for (const Case& c : {Case{262016, true}, Case{262017, false}}) {
        // Two quotes around the text.
        const JSON answer(std::string(c.encodedBytes - 2, 'a'));
        // data() is the encoded form, so the quotes count toward the size.
        ASSERT_EQ(answer.data().size(), c.encodedBytes);
        // Each case installs an executor that returns its answer unchanged.
        service->setExecutorForTesting(answering([&](const StopTest&) { return answer; }));
        if (c.passes) {
            EXPECT_EQ(run(), answer);
        } else {
            // One byte over the limit fails.
            EXPECT_EQ(failureOf([&] { run(); }), BridgeFailure::responseTooLarge);
        }
    }
}

// Exceptions from the snapshot provider and the executor reach the caller as they were thrown.
TEST_F(RunnerTest, FailuresOfTheSnapshotAndTheExecutorPassUnchanged) {
    // A logic_error from the provider propagates as a logic_error.
    auto failing = preparedWith([]() -> SnapshotPtr { throw std::logic_error("library unreadable"); });
    EXPECT_THROW(service->executeInBackground("list_items", {}, {}, failing), std::logic_error);
    // No snapshot at all is the host's failure too, and the worker serves on.
    auto nothing = preparedWith([]() -> SnapshotPtr { return nullptr; });
    // A null snapshot becomes a runtime_error.
    EXPECT_THROW(service->executeInBackground("list_items", {}, {}, nothing), std::runtime_error);
    // The runner still answers after both failures.
    EXPECT_NO_THROW(run());

    service->setExecutorForTesting(
        answering([](const StopTest&) -> JSON { throw BridgeError{BridgeFailure::unauthorized}; }));
    // A BridgeError keeps its failure.
    EXPECT_EQ(failureOf([&] { run(); }), BridgeFailure::unauthorized);

    service->setExecutorForTesting(answering([](const StopTest&) -> JSON { throw std::runtime_error("reader"); }));
    // Other exceptions from the executor also propagate.
    EXPECT_THROW(run(), std::runtime_error);
}

// An invalidation during the executor makes the stop test fire at once. The executor's answer is
// then discarded as staleCursor.
TEST_F(RunnerTest, AnInvalidationWhileTheExecutorRunsMakesTheRetrievalStale) {
    service->setExecutorForTesting(answering([this](const StopTest& cancelled) {
        EXPECT_FALSE(cancelled());
        service->invalidateInFlight();
        EXPECT_TRUE(cancelled());
        return JSON("dropped");
    }));
    EXPECT_EQ(failureOf([&] { run(); }), BridgeFailure::staleCursor);
}

// The revision starts at the maximum uint64, so one invalidation wraps it to 0. The retrieval that
// began before the wrap must still count as stale.
TEST_F(RunnerTest, TheRevisionWrapsAndARetrievalStartedBeforeTheWrapIsStale) {
    service->setRetrievalRevisionForTesting(std::numeric_limits<std::uint64_t>::max());
    service->setExecutorForTesting(answering([this](const StopTest&) {
        service->invalidateInFlight();
        return JSON("dropped");
    }));
    EXPECT_EQ(failureOf([&] { run(); }), BridgeFailure::staleCursor);
    // The wrap left the revision at 0.
    EXPECT_EQ(service->retrievalRevision(), 0u);
}

// Invalidation while one retrieval runs and another waits fails both as staleCursor. The queued
// one never takes a snapshot, and page cursors survive.
TEST_F(RunnerTest, AnInvalidationWhileQueuedIsStaleWithoutASnapshotAndKeepsCursors) {
    const std::string cursor = *nextCursor(service->page({}, "sig", 45, 20));
    auto gate = std::make_shared<Gate>();
    service->setExecutorForTesting(answering([gate](const StopTest&) {
        gate->entered.set_value();
        gate->released.wait();
        return JSON("first");
    }));
    // The first retrieval, which holds the worker until released.
    auto blocked = std::async(std::launch::async, [&] { return run(); });
    // Waits until the worker is inside the executor, so the next call has to queue.
    gate->entered.get_future().wait();
    // Queued behind the first one.
    auto queued = std::async(std::launch::async, [&] { return run(); });
    // Waits for the queued submission to hold its reference to the service.
    waitForQueuedBehindOne();

    // Invalidates while one retrieval runs and one is queued, and only then releases the first.
    service->invalidateInFlight();
    gate->release.set_value();

    EXPECT_EQ(failureOf([&] { blocked.get(); }), BridgeFailure::staleCursor);
    EXPECT_EQ(failureOf([&] { queued.get(); }), BridgeFailure::staleCursor);
    // The queued retrieval never reached its snapshot provider.
    EXPECT_EQ(*snapshot.calls, 1);  // only the first retrieval took one
    // invalidateInFlight kept the page cursor.
    EXPECT_EQ(service->page(withCursor(cursor), "sig", 45, 20).start, 20);
}

// A caller's stop while its retrieval is queued fails only that retrieval, without taking a
// snapshot. The running retrieval is unaffected.
TEST_F(RunnerTest, AStopWhileQueuedIsStaleWithoutASnapshot) {
    auto gate = std::make_shared<Gate>();
    service->setExecutorForTesting(answering([gate](const StopTest&) {
        gate->entered.set_value();
        gate->released.wait();
        return JSON("first");
    }));
    auto blocked = std::async(std::launch::async, [&] { return run(); });
    gate->entered.get_future().wait();
    std::stop_source caller;
    auto queued = std::async(std::launch::async, [&] { return run(caller.get_token()); });
    waitForQueuedBehindOne();

    caller.request_stop();
    gate->release.set_value();

    // The running retrieval still answers normally.
    EXPECT_EQ(blocked.get(), JSON("first"));
    EXPECT_EQ(failureOf([&] { queued.get(); }), BridgeFailure::staleCursor);
    // Only the first retrieval called the snapshot provider.
    EXPECT_EQ(*snapshot.calls, 1);
}

// A token already stopped before the call is refused before any snapshot is taken.
TEST_F(RunnerTest, AStopBeforeTheCallIsStaleWithoutASnapshot) {
    std::stop_source caller;
    caller.request_stop();
    EXPECT_EQ(failureOf([&] { run(caller.get_token()); }), BridgeFailure::staleCursor);
    EXPECT_EQ(*snapshot.calls, 0);
}

TEST_F(RunnerTest, AStopAfterTheAnswerDropsItAsCancelled) {
    // The stop must land after the worker's last stop test but before the
    // caller looks at its token. The executor registers a stop callback of its
    // own, after the runner's; callbacks registered later run first, so while
    // it holds the stop request in progress the token already reads stopped
    // but the retrieval's own flag does not, until the caller has its result.
    std::stop_source caller;
    // Lets the test keep the stop callback blocked until the caller has got its result.
    auto callerDone = std::make_shared<std::promise<void>>();
    std::shared_future<void> callerFinished = callerDone->get_future().share();
    std::promise<void> stopInProgress;
    // The executor's stop callback, registered after the runner's so that it runs first during the
    // stop request.
    std::unique_ptr<std::stop_callback<std::function<void()>>> holder;
    std::thread stopper;
    // The executor returns only once the stop request has started and is held inside this
    // callback.
    service->setExecutorForTesting(answering([&](const StopTest&) {
        holder = std::make_unique<std::stop_callback<std::function<void()>>>(caller.get_token(), [&] {
            stopInProgress.set_value();
            callerFinished.wait();
        });
        // Requests the stop from another thread, because request_stop blocks until every callback
        // has returned.
        stopper = std::thread([&] { caller.request_stop(); });
        stopInProgress.get_future().wait();
        return JSON("answer");
    }));

    // The token reads stopped when the answer arrives, so the answer is dropped as
    // RetrievalCancelled.
    EXPECT_THROW(run(caller.get_token()), RetrievalCancelled);
    // Lets the held callback return so request_stop can finish.
    callerDone->set_value();
    // The stopper thread returns once all callbacks have run.
    stopper.join();
    // Deregisters the callback after the stopper has finished, while the locals it refers to are
    // still alive.
    holder.reset();
}

}  // namespace
}  // namespace brelm
