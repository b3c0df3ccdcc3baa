// The connection controller driven as the host drives it: a run loop on the
// test thread is the main executor, requests arrive from other threads, and
// the private directory and socket are real.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

#include "TestSupport.hpp"
#include "UnixBridgeTestSupport.hpp"
#include "Waiting.hpp"
#include "brelm/BridgeConnection.hpp"
#include "brelm/PrivateFiles.hpp"
#include "brelm/UnixBridge.hpp"

namespace brelm {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::patience;

// Every instant in these tests is a count of seconds past one fixed base, so cases can be written
// with small numbers: the harness clock starts at at(1000), and OutcomeTable moves it to at(2000)
// so that it can tell whether the request under test, rather than its setup, recorded contact.
Instant at(int seconds) { return Instant{} + std::chrono::seconds(1'800'000'000 + seconds); }

// The title and source follow from the ref. Kind "call" gives source "call" and any other kind
// gives "file"; for example, item("imported", "i1", 20) is titled "Recording i1", was created at
// at(20) and has source "file".
BridgeItem item(std::string kind, std::string id, int createdSeconds) {
    BridgeItem result;
    result.ref = ItemRef{std::move(kind), std::move(id)};
    result.title = "Recording " + result.ref.id;
    result.createdAt = at(createdSeconds);
    result.source = result.ref.kind == "call" ? "call" : "file";
    result.status = "ready";
    return result;
}

// A parent of nullopt makes a top-level project. The display name is "Project " followed by the
// id.
BridgeProject project(std::string id, std::optional<std::string> parent, ItemRefSet members) {
    return BridgeProject{id, "Project " + id, std::move(parent), std::move(members)};
}

// The tests depend on this shape. p1 holds c1 and has p2 (holding i1) below it, so a grant of p1
// reaches two projects; p3 holds only c2 and is last, so popping the last project deletes exactly
// the grant that the pruning tests expect to be dropped.
LibrarySnapshot fixtureLibrary() {
    LibrarySnapshot snapshot;
    snapshot.items = {item("call", "c1", 10), item("imported", "i1", 20), item("call", "c2", 30)};
    snapshot.projects = {project("p1", std::nullopt, {ItemRef{"call", "c1"}}),
                         project("p2", "p1", {ItemRef{"imported", "i1"}}),
                         project("p3", std::nullopt, {ItemRef{"call", "c2"}})};
    snapshot.generation = "g1";
    snapshot.timeZone = TimeZone("Europe/Berlin");
    return snapshot;
}

// With `all` set and no ids, this is the grant of every recording that most tests enable with.
// scopeOf({"p1"}, true) mixes both forms, and the controller refuses it as invalidRequest.
BridgeScope scopeOf(std::initializer_list<const char*> ids, bool all = false, bool notes = false) {
    BridgeScope scope;
    scope.allRecordings = all;
    for (const char* id : ids) scope.projectIDs.insert(id);
    scope.allowNotes = notes;
    return scope;
}

// The bytes of "connection.json" as they stand, or nothing when there is no file.
std::optional<std::string> savedBytes(const std::filesystem::path& directory) {
    // The file is read in binary so that a before-and-after comparison is byte for byte. A missing
    // file leaves the stream failed, which yields nullopt.
    std::ifstream file(directory / PrivateFiles::recordFileName, std::ios::binary);
    if (!file) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Project ids of the length hosts give them, as many as make an enabled
// record of exactly `bytes`; the last one is lengthened to fill the rest.
std::vector<std::string> grantsForRecordOf(std::size_t bytes) {
    // Measures the encoded record as it would be saved: enabled, holding these ids, with a
    // credential of 64 characters, the same length as those that enable creates.
    const auto recordBytes = [](const std::vector<std::string>& ids) {
        ConnectionRecord record{true, std::string(64, '0'), {}};
        record.scope.projectIDs.insert(ids.begin(), ids.end());
        return record.encoded().size();
    };
    std::vector<std::string> ids;
    // Adds one id at a time until the record grows past `bytes`. The list as it stood before the
    // last push therefore fits.
    for (std::size_t index = 0;; ++index) {
        char id[40];
        // Each id has 36 characters: the index as eight hex digits, then a fixed tail. The ids are
        // distinct and all the same length; index 0 gives "00000000-0000-4000-8000-000000000000"
        // and index 26 gives "0000001a-0000-4000-8000-000000000000".
        std::snprintf(id, sizeof id, "%08zx-0000-4000-8000-000000000000", index);
        ids.push_back(id);
        if (recordBytes(ids) > bytes) break;
    }
    // Dropping the id that overflowed leaves a record no larger than `bytes`. The shortfall is
    // then appended to the last id as 'f's, and GrantsMustKeepTheRecordReadable checks that the
    // saved file comes out at exactly `bytes`.
    ids.pop_back();
    ids.back() += std::string(bytes - recordBytes(ids), 'f');
    return ids;
}

// Counts what is posted to the main executor, so a test can tell that a
// background step has finished without running the loop.
class CountingExecutor final : public Executor {
public:
    // The count rises before the work is queued. A thread polling `posts` can therefore see that a
    // background step has handed over its completion even though the loop has not run it yet.
    void post(std::function<void()> work) override {
        ++posts;
        loop.post(std::move(work));
    }
    RunLoop loop;
    // Atomic because background threads post while the test thread reads the count.
    std::atomic<int> posts{0};
};

// A gate that a retrieval waits at, so that the host can change the
// connection while the read service works.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;

    // Records entry and wakes any waiter before blocking. The test thread can then see through
    // hasEntered that the retrieval is being held. The predicate wait ends only once release has
    // set `open`, so spurious wakeups keep it waiting.
    void passThrough() {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }
    // `open` is set under the mutex, so a thread in passThrough cannot miss it between checking
    // the predicate and going to sleep.
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    // Read under the mutex because passThrough sets `entered` on the read service's thread.
    bool hasEntered() {
        std::lock_guard lock(mutex);
        return entered;
    }
};

class Harness {
public:
    // The read service's metadata reader throws while `metadataFails` is set and otherwise returns
    // an empty object. Its content reader always reports nothing saved. With `withGate`, the
    // connection gets a preparation whose snapshot step waits at the gate.
    explicit Harness(ReadServiceOptions readOptions = {}, bool withGate = false) {
        service = ReadService::create([this](const ItemRef&) {
                                          if (metadataFails) throw std::runtime_error("metadata unreadable");
                                          return JSON(JSONObject{});
                                      },
                                      [](const ItemRef&, std::string_view) { return SavedContent::absent(); },
                                      [](std::string_view, std::string_view) { return false; }, readOptions);
        // Stays empty unless a gate is wanted. Only the gated preparation is built here.
        BridgeConnection::PrepareRetrieval prepare;
        if (withGate) {
            prepare = [this] {
                // The snapshot is taken when the retrieval is prepared, so a later setLibrary does
                // not change what this retrieval returns.
                SnapshotPtr snapshot = library;
                return ReadService::PreparedRetrieval{[this, snapshot] {
                                                          // Holds the read service's thread at the gate. This
                                                          // gives the test a window to change the connection
                                                          // while a retrieval is in progress.
                                                          gate.passThrough();
                                                          return snapshot;
                                                      },
                                                      service->readMetadata(), service->readContent()};
            };
        }
        BridgeConnectionOptions options;
        // Far beyond what serving a request takes on any machine; no test here waits them out.
        options.server = ServerTiming{10s, 10s, 30s, 20ms};
        options.client = ClientTiming{20s, 40s};
        // The controller reads time only from `now`. Tests therefore set instants exactly and can
        // compare lastCommunication with equality.
        options.clock = [this] { return now; };
        options.requestFailed = [this](std::string_view method, BridgeFailure failure, std::string_view detail) {
            told.push_back(std::string(method) + " " + std::string(rawValue(failure)) + ": " + std::string(detail));
        };
        // The provider counts each call and runs `onSnapshot` first, so a test can act at the
        // moment the library is read; it then throws while `snapshotFails` is set. UpdateScope
        // relies on the count staying at zero when a disabled record is refused.
        connection = BridgeConnection::create(directory(), service, prepare, [this] {
            ++snapshotCalls;
            if (onSnapshot) onSnapshot();
            if (snapshotFails) throw std::runtime_error("library unreadable");
            return library;
        }, main, options);
    }

    // Shutting down here stops any server the connection started before members such as the
    // temporary directory are destroyed, because a destructor's body runs before its members are
    // destroyed.
    ~Harness() { connection->shutdown(); }

    // The tests chmod this directory's parent to 0775 to make rewrites of the record refuse.
    std::filesystem::path directory() const { return temp.privateDirectory(); }

    // Replaces the shared snapshot instead of changing it in place. A retrieval that already holds
    // the old pointer keeps seeing the old library, as the gated preparation expects.
    void setLibrary(const std::function<void(LibrarySnapshot&)>& change) {
        auto copy = std::make_shared<LibrarySnapshot>(*library);
        change(*copy);
        library = copy;
    }

    // Without an explicit credential, the request uses the one the controller holds, or an empty
    // string when it holds none. Passing 2 as the version produces the mismatch that records
    // `incompatible`.
    BridgeRequest request(std::string method, JSONObject params = {}, std::optional<std::string> credential = {},
                          std::int64_t version = BridgeProtocol::version) const {
        return BridgeRequest(credential ? *credential : connection->record().credential.value_or(""), std::move(method),
                             std::move(params), version);
    }

    // Sends `request` from another thread, as the server does, while the
    // test thread serves as the main thread.
    BridgeReply send(const BridgeRequest& request, std::stop_token stop = {}) {
        // The lambda captures by reference. This is sound only because send does not return before
        // reply.get().
        auto reply = std::async(std::launch::async, [&] {
            BridgeReply answer = connection->handleInBackground(request, stop);
            main->post([] {});  // wakes the loop to see the answer
            return answer;
        });
        // The test thread keeps running the main loop while it waits, because handling a request
        // depends on work posted to the main executor. Blocking on reply.get() alone would leave
        // that work unrun.
        pumpUntil([&] { return reply.wait_for(0s) == std::future_status::ready; });
        return reply.get();
    }

    // Runs the loop in slices of at most 10ms until `done` holds or `patience` runs out. Because
    // ASSERT_TRUE returns only from this helper, a caller goes on after a timeout with the failure
    // already reported.
    void pumpUntil(const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + patience;
        while (!done() && std::chrono::steady_clock::now() < deadline) main->loop.runUntil(done, 10ms);
        ASSERT_TRUE(done());
    }

    // The outer optional tells "not called yet" apart from "called with no failure". For example,
    // CheckReadiness expects an engaged outer value holding nullopt once a server answers.
    std::optional<BridgeFailure> probe() {
        std::optional<std::optional<BridgeFailure>> outcome;
        connection->checkReadiness([&](std::optional<BridgeFailure> failure, std::string_view) { outcome = failure; });
        pumpUntil([&] { return outcome.has_value(); });
        return *outcome;
    }

    TempDir temp;
    std::shared_ptr<CountingExecutor> main = std::make_shared<CountingExecutor>();
    SnapshotPtr library = std::make_shared<LibrarySnapshot>(fixtureLibrary());
    bool snapshotFails = false;
    std::function<void()> onSnapshot;  // runs inside the provider, on the main thread
    // Atomic because the read service calls the metadata reader away from the test thread.
    std::atomic<bool> metadataFails{false};
    int snapshotCalls = 0;
    // What the operator was told of failed requests: "<method> <failure>: <detail>".
    std::vector<std::string> told;
    std::stop_source cancel;  // the server's wait for a reply, as the tables send them
    Instant now = at(1000);
    Gate gate;
    std::shared_ptr<ReadService> service;
    std::shared_ptr<BridgeConnection> connection;
};

std::optional<BridgeFailure> failureOf(const BridgeReply& reply) { return reply.failure; }

// The state straight after create, before enable or restore has been called.
TEST(BridgeConnectionState, NewControllerIsOffWithInitialValues) {
    Harness harness;
    const auto& connection = *harness.connection;
    EXPECT_EQ(connection.status(at(0)), BridgeConnection::Status::off);
    EXPECT_FALSE(connection.record().enabled);
    EXPECT_FALSE(connection.record().credential);
    EXPECT_FALSE(connection.lastCommunication());
    EXPECT_FALSE(connection.failure());
    EXPECT_FALSE(connection.isServing());
}

// The mapping between statuses and display texts runs both ways, and parsing is exact: lowercase
// "connected" names no status.
TEST(BridgeConnectionState, StatusTextsRoundTrip) {
    using Status = BridgeConnection::Status;
    for (auto [status, text] : {std::pair{Status::off, "Off"}, {Status::waiting, "Waiting for Claude"},
                                {Status::connected, "Connected"}, {Status::attention, "Needs attention"}}) {
        EXPECT_EQ(BridgeConnection::displayText(status), text);
        EXPECT_EQ(BridgeConnection::status(text), status);
    }
    EXPECT_FALSE(BridgeConnection::status("connected"));
}

// Contact keeps the status at connected for just under 300 seconds: still connected at 299.9 s,
// waiting at 300 s. An instant before the contact also counts as connected. A recorded failure
// outranks contact and gives attention.
TEST(BridgeConnectionState, StatusFollowsContactAndFailure) {
    Harness harness;
    harness.connection->enable(scopeOf({}, true));
    auto& connection = *harness.connection;
    EXPECT_EQ(connection.status(harness.now), BridgeConnection::Status::waiting);

    ASSERT_TRUE(harness.send(harness.request("health")).result);
    const Instant contact = harness.now;
    EXPECT_EQ(connection.lastCommunication(), contact);
    EXPECT_EQ(connection.status(contact + 299'900ms), BridgeConnection::Status::connected);
    EXPECT_EQ(connection.status(contact + 300s), BridgeConnection::Status::waiting);
    EXPECT_EQ(connection.status(contact - 10s), BridgeConnection::Status::connected);

    ASSERT_EQ(failureOf(harness.send(harness.request("list_items", {}, std::nullopt, 2))), BridgeFailure::incompatible);
    EXPECT_EQ(connection.status(contact), BridgeConnection::Status::attention);
}

// The order of notifications is checked exactly. enable announces record, then failure, then
// lastCommunication; disconnect announces lastCommunication, then record, then failure. Reordering
// those assignments in the controller breaks this test.
TEST(BridgeConnectionState, ObserverHearsEveryAssignment) {
    using P = BridgeConnection::Property;
    struct Case {
        const char* name;
        bool enabledBefore;
        std::function<void(BridgeConnection&)> operation;
        std::vector<P> heard;
    };
    const std::vector<Case> cases = {
        {"enable", false, [](BridgeConnection& c) { c.enable(scopeOf({"p1"})); },
         {P::record, P::failure, P::lastCommunication}},
        {"disconnect", true, [](BridgeConnection& c) { c.disconnect(); },
         {P::lastCommunication, P::record, P::failure}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<P> heard;
        Harness harness;
        if (c.enabledBefore) harness.connection->enable(scopeOf({"p1"}));
        harness.connection->setObserver([&](P property) { heard.push_back(property); });
        c.operation(*harness.connection);
        EXPECT_EQ(heard, c.heard);
    }
}

// A row sets up a fresh harness, sends one request at at(2000) and checks four things: the reply,
// the failure recorded afterwards, whether contact at at(2000) was recorded, and what the operator
// was told. `failureBefore` defaults to readError, so each row shows whether its request clears a
// recorded failure.
struct OutcomeCase {
    const char* name;
    std::function<void(Harness&)> setUp;
    std::function<BridgeRequest(Harness&)> request;
    std::optional<BridgeFailure> reply;  // nothing: a result
    std::optional<BridgeFailure> failureAfter;
    bool contactRecorded;
    // readError is set up by a failing read and incompatible by a version-2 request; nullopt
    // starts the row with nothing recorded.
    std::optional<BridgeFailure> failureBefore = BridgeFailure::readError;
    // What the operator is told of the request, where "{data}" stands for the
    // folder above the private directory and "{uid}" for this process's user;
    // nothing: not told.
    std::optional<std::string> told = std::nullopt;
};

// `told` of an outcome case as `harness` words it.
std::string toldBy(std::string told, const Harness& harness) {
    // Replaces each placeholder wherever it occurs; in the pruning row, "{uid}" occurs twice.
    const std::pair<std::string, std::string> fields[] = {{"{data}", harness.directory().parent_path().string()},
                                                          {"{uid}", std::to_string(::getuid())}};
    for (const auto& [field, value] : fields) {
        // The next search starts after the inserted value, so a value that itself contains the
        // placeholder is not replaced a second time.
        for (std::size_t at = told.find(field); at != std::string::npos; at = told.find(field, at + value.size())) {
            told.replace(at, field.size(), value);
        }
    }
    return told;
}

TEST(BridgeConnectionRequests, OutcomeTable) {
    const std::string wrong(64, 'a');
    // Among other things, the rows show the following. A wrong credential is refused as off before
    // the version is looked at. A local_check probe answers without recording contact and leaves
    // incompatible in place. Only the extension's health request and an answered read clear
    // readError and record contact. Failures that concern a single request (unauthorized,
    // invalidRequest, staleCursor) go back to the client and leave readError recorded.
    const std::vector<OutcomeCase> cases = {
        // Disconnecting clears the failure itself; the refusal records nothing new.
        {"disabled record", [](Harness& h) { h.connection->disconnect(); },
         [](Harness& h) { return h.request("list_items", {}, std::string(64, '0')); }, BridgeFailure::off,
         std::nullopt, false},
        {"other credential", nullptr, [&](Harness& h) { return h.request("list_items", {}, wrong); },
         BridgeFailure::off, BridgeFailure::readError, false},
        {"credential in other letter case", nullptr,
         [](Harness& h) {
             // Credentials are lowercase hex and are compared exactly, so the uppercased copy is
             // another credential and the request is refused as off.
             std::string upper = *h.connection->record().credential;
             for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return h.request("list_items", {}, upper);
         },
         BridgeFailure::off, BridgeFailure::readError, false},
        {"version 2, right credential", nullptr, [](Harness& h) { return h.request("list_items", {}, {}, 2); },
         BridgeFailure::incompatible, BridgeFailure::incompatible, false, BridgeFailure::readError,
         "list_items incompatible: the request is for bridge API version 2; this host speaks version 1"},
        {"version 2, wrong credential", nullptr, [&](Harness& h) { return h.request("list_items", {}, wrong, 2); },
         BridgeFailure::off, BridgeFailure::readError, false},
        {"extension health", nullptr, [](Harness& h) { return h.request("health"); }, std::nullopt, std::nullopt,
         true},
        {"host probe", nullptr, [](Harness& h) { return h.request("health", {{"local_check", true}}); }, std::nullopt,
         std::nullopt, false},
        {"host probe keeps incompatible", nullptr,
         [](Harness& h) { return h.request("health", {{"local_check", true}}); }, std::nullopt,
         BridgeFailure::incompatible, false, BridgeFailure::incompatible},
        {"health with local_check false", nullptr,
         [](Harness& h) { return h.request("health", {{"local_check", false}}); }, BridgeFailure::invalidRequest,
         BridgeFailure::readError, false},
        {"health with local_check 1", nullptr, [](Harness& h) { return h.request("health", {{"local_check", 1}}); },
         BridgeFailure::invalidRequest, BridgeFailure::readError, false},
        {"health with a second key", nullptr,
         [](Harness& h) { return h.request("health", {{"local_check", true}, {"x", 1}}); },
         BridgeFailure::invalidRequest, BridgeFailure::readError, false},
        {"moving library",
         [](Harness& h) { h.setLibrary([](LibrarySnapshot& s) { s.isMoving = true; }); },
         [](Harness& h) { return h.request("list_projects"); }, BridgeFailure::moving, BridgeFailure::moving, false,
         BridgeFailure::readError, "list_projects moving: the library is being moved"},
        {"answered read", nullptr, [](Harness& h) { return h.request("list_projects"); }, std::nullopt, std::nullopt,
         true},
        {"outside the scope", nullptr,
         [](Harness& h) { return h.request("get_item", {{"kind", "call"}, {"id", "nope"}}); },
         BridgeFailure::unauthorized, BridgeFailure::readError, false},
        {"malformed parameter", nullptr, [](Harness& h) { return h.request("list_projects", {{"limit", 0}}); },
         BridgeFailure::invalidRequest, BridgeFailure::readError, false},
        {"failing snapshot provider", [](Harness& h) { h.snapshotFails = true; },
         [](Harness& h) { return h.request("list_projects"); }, BridgeFailure::readError, BridgeFailure::readError,
         false, std::nullopt, "list_projects readError: library unreadable"},
        {"cursor the read service does not know", nullptr,
         [](Harness& h) { return h.request("list_projects", {{"cursor", std::string(64, 'f')}}); },
         BridgeFailure::staleCursor, BridgeFailure::readError, false},
        {"failing reader in the read service", [](Harness& h) { h.metadataFails = true; },
         [](Harness& h) { return h.request("get_item", {{"kind", "call"}, {"id", "c1"}}); }, BridgeFailure::readError,
         BridgeFailure::readError, false, std::nullopt, "get_item readError: metadata unreadable"},
        {"pruning that cannot write",
         [](Harness& h) {
             // p3 is granted and then deleted, so the read must prune it and rewrite the record,
             // which the chmod below makes fail.
             h.connection->updateScope(scopeOf({"p1", "p3"}));
             h.setLibrary([](LibrarySnapshot& s) { s.projects.pop_back(); });
             // A parent that others may write makes every rewrite refuse.
             ::chmod(h.directory().parent_path().c_str(), 0775);
         },
         [](Harness& h) { return h.request("list_projects"); }, BridgeFailure::unsafeConfiguration,
         BridgeFailure::unsafeConfiguration, false, BridgeFailure::readError, "list_projects unsafeConfiguration: {data} has mode 0775 and owner uid {uid}; it must belong to the current user "
         "(uid {uid}) and not be writable by group or others"},
        {"health after the server stopped waiting", [](Harness& h) { h.cancel.request_stop(); },
         [](Harness& h) { return h.request("health"); }, BridgeFailure::unavailable, BridgeFailure::readError, false},
        {"server stops waiting while the library fails",
         [](Harness& h) {
             // The server's wait is stopped from inside the provider, so the read fails only after
             // nobody is waiting for the reply. The row expects unavailable, with nothing recorded
             // and nothing told.
             h.onSnapshot = [&h] { h.cancel.request_stop(); };
             h.snapshotFails = true;
         },
         [](Harness& h) { return h.request("list_projects"); }, BridgeFailure::unavailable, std::nullopt, false,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness harness;
        harness.connection->enable(scopeOf({}, true));
        // A request for version 2 records incompatible as the starting failure.
        if (c.failureBefore == BridgeFailure::incompatible) {
            harness.send(harness.request("list_items", {}, {}, 2));
        } else if (c.failureBefore) {
            // A recorded failure that only a successful exchange clears.
            harness.snapshotFails = true;
            harness.send(harness.request("list_projects"));
            harness.snapshotFails = false;
        }
        ASSERT_EQ(harness.connection->failure(), c.failureBefore);
        // Reports from the setup requests are dropped so that only the row's own request is
        // counted.
        harness.told.clear();
        if (c.setUp) c.setUp(harness);
        // Setup requests ran at at(1000). lastCommunication equals at(2000) only if this row's
        // request recorded contact.
        harness.now = at(2000);

        BridgeReply reply = harness.send(c.request(harness), harness.cancel.get_token());
        // Runs the queued main-thread work so that its effects on the recorded failure and on
        // `told` are in place before the checks below.
        harness.main->loop.drain();  // main-thread work that the reply no longer waited for

        EXPECT_EQ(reply.failure, c.reply);
        // Every reply carries exactly one of a result or a failure.
        EXPECT_EQ(reply.result.has_value(), !c.reply.has_value());
        EXPECT_EQ(harness.connection->failure(), c.failureAfter);
        EXPECT_EQ(harness.connection->lastCommunication() == at(2000), c.contactRecorded);
        // Once for each failure recorded, never for one that only goes back to the client.
        ASSERT_EQ(harness.told.size(), c.told ? 1u : 0u) << (harness.told.empty() ? "" : harness.told[0]);
        if (c.told) {
            EXPECT_EQ(harness.told[0], toldBy(*c.told, harness));
        }
        // A request changes the record only by pruning, which saves it first.
        const std::optional<ConnectionRecord> saved = PrivateFiles::record(harness.directory());
        // enable saved a record at the start of every row, so one must still be readable here.
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->enabled, harness.connection->record().enabled);
        EXPECT_EQ(saved->credential, harness.connection->record().credential);
        EXPECT_EQ(saved->scope, harness.connection->record().scope);
    }
}

// handle answers health synchronously with API version 1 and connected true. It refuses read
// methods as invalidRequest, so reads are served only through handleInBackground.
TEST(BridgeConnectionRequests, HealthReplyAndHandleRefusesReadMethods) {
    Harness harness;
    harness.connection->enable(scopeOf({}, true));
    BridgeReply health = harness.connection->handle(harness.request("health"));
    ASSERT_TRUE(health.result);
    EXPECT_EQ(*health.result, JSON(JSONObject{{"bridge_api_version", 1}, {"connected", true}}));
    EXPECT_EQ(harness.connection->handle(harness.request("list_items")).failure, BridgeFailure::invalidRequest);
}

// A stop already requested before sending gives unavailable and leaves no failure recorded.
TEST(BridgeConnectionRequests, CancelledRequestIsUnavailableAndUnrecorded) {
    Harness harness;
    harness.connection->enable(scopeOf({}, true));
    std::stop_source cancelled;
    cancelled.request_stop();
    EXPECT_EQ(harness.send(harness.request("list_projects"), cancelled.get_token()).failure, BridgeFailure::unavailable);
    EXPECT_FALSE(harness.connection->failure());
}

// A cursor issued before the library moved is stale afterwards, even once the move has ended.
TEST(BridgeConnectionRequests, MovingLibraryDropsEarlierCursors) {
    Harness harness;
    harness.connection->enable(scopeOf({}, true));
    BridgeReply first = harness.send(harness.request("list_projects", {{"limit", 1}}));
    ASSERT_TRUE(first.result);
    // The cursor for the next page is under result.coverage.next_cursor.
    JSON cursor = first.result->object()->at("coverage").object()->at("next_cursor");
    ASSERT_TRUE(cursor.string());

    harness.setLibrary([](LibrarySnapshot& s) { s.isMoving = true; });
    EXPECT_EQ(harness.send(harness.request("list_projects")).failure, BridgeFailure::moving);
    harness.setLibrary([](LibrarySnapshot& s) { s.isMoving = false; });
    EXPECT_EQ(harness.send(harness.request("list_projects", {{"limit", 1}, {"cursor", cursor}})).failure,
              BridgeFailure::staleCursor);
}

// An answer limit of 64 bytes makes list_projects too large. The client is told responseTooLarge,
// but the connection records no failure.
TEST(BridgeConnectionRequests, OversizeAnswerIsAnsweredNotRecorded) {
    ReadServiceOptions tiny;
    tiny.maxAnswerBytes = 64;
    Harness harness(tiny);
    harness.connection->enable(scopeOf({}, true));
    EXPECT_EQ(harness.send(harness.request("list_projects")).failure, BridgeFailure::responseTooLarge);
    EXPECT_FALSE(harness.connection->failure());
}

// After p3 is deleted from the library, a successful read drops it from the scope both in memory
// and in connection.json.
TEST(BridgeConnectionRequests, ReadsPruneDeletedGrants) {
    Harness harness;
    harness.connection->enable(scopeOf({"p1", "p3"}));
    harness.setLibrary([](LibrarySnapshot& s) { s.projects.pop_back(); });
    ASSERT_TRUE(harness.send(harness.request("list_projects")).result);
    EXPECT_EQ(harness.connection->record().scope, scopeOf({"p1"}));
    EXPECT_EQ(PrivateFiles::record(harness.directory())->scope, scopeOf({"p1"}));
}

// A change of the connection while the read service works turns a ready
// answer, or a failure of the read service, into a refusal that records nothing.
TEST(BridgeConnectionRequests, ChangesDuringARetrieval) {
    // Each change is made on the test thread while the retrieval waits at the gate. Scope changes
    // and invalidations end in staleCursor, while disconnecting or re-keying ends in off.
    struct RaceCase {
        const char* name;
        std::function<void(BridgeConnection&)> change;
        BridgeFailure expected;
    };
    const std::vector<RaceCase> cases = {
        {"scope change", [](BridgeConnection& c) { c.updateScope(scopeOf({"p3"})); }, BridgeFailure::staleCursor},
        {"disconnect", [](BridgeConnection& c) { c.disconnect(); }, BridgeFailure::off},
        {"re-keyed",
         [](BridgeConnection& c) {
             c.disconnect();
             c.enable(scopeOf({"p1"}));
         },
         BridgeFailure::off},
        {"invalidation in flight", [](BridgeConnection& c) { c.invalidateRetrievals(false); },
         BridgeFailure::staleCursor},
        {"invalidation with cursors", [](BridgeConnection& c) { c.invalidateRetrievals(true); },
         BridgeFailure::staleCursor},
    };
    // An answer, and a failure (outside the scope) that would only be answered.
    const std::vector<std::pair<const char*, JSONObject>> requests = {
        {"list_projects", {}}, {"get_item", {{"kind", "call"}, {"id", "nope"}}}};
    for (const auto& c : cases) {
        for (const auto& [method, params] : requests) {
            SCOPED_TRACE(std::string(c.name) + ", " + method);
            // A fresh gated harness for each pair, so that the gate opens only once.
            Harness harness({}, /*withGate=*/true);
            harness.connection->enable(scopeOf({"p1"}));
            const BridgeRequest request = harness.request(method, params);
            // No stop token is passed: the reply depends only on the gate and on the change.
            auto reply = std::async(std::launch::async, [&] {
                BridgeReply answer = harness.connection->handleInBackground(request);
                harness.main->post([] {});
                return answer;
            });
            // The change is made only after the retrieval is known to be held, so it falls in the
            // middle of the work and not before it starts.
            harness.pumpUntil([&] { return harness.gate.hasEntered(); });
            c.change(*harness.connection);
            harness.gate.release();
            harness.pumpUntil([&] { return reply.wait_for(0s) == std::future_status::ready; });
            // get_item outside the scope would otherwise be unauthorized; the change replaces that
            // failure as well.
            EXPECT_EQ(reply.get().failure, c.expected);
            EXPECT_FALSE(harness.connection->failure());
        }
    }
}

// A main executor that no longer serves (the host's loop has stopped) must not
// hold the server's handler thread: work it drops is answered at once, work it
// only keeps is given up when the server stops waiting.
TEST(BridgeConnectionRequests, MainExecutorThatNoLongerServes) {
    // Accepts work but never runs it on its own. Depending on `drops`, it either discards each
    // post or keeps it for serveKept.
    class IdleExecutor final : public Executor {
    public:
        explicit IdleExecutor(bool drops) : drops_(drops) {}
        void post(std::function<void()> work) override {
            std::lock_guard lock(mutex_);
            if (!drops_) kept_.push_back(std::move(work));
        }
        // Runs what was kept, as a loop that starts serving again would.
        void serveKept() {
            std::deque<std::function<void()>> kept;
            {
                std::lock_guard lock(mutex_);
                kept.swap(kept_);
            }
            for (auto& work : kept) work();
        }

    private:
        const bool drops_;
        std::mutex mutex_;
        std::deque<std::function<void()>> kept_;
    };

    for (bool drops : {true, false}) {
        for (const char* method : {"health", "list_projects"}) {
            SCOPED_TRACE(std::string(drops ? "drops its work, " : "keeps its work, ") + method);
            Harness harness;
            auto idle = std::make_shared<IdleExecutor>(drops);
            // A second controller built directly on the idle executor, with no preparation and no
            // options. No record is enabled here, and the request carries 64 zeros as its
            // credential; the test expects unavailable in every case.
            auto connection = BridgeConnection::create(
                harness.directory(), harness.service, {}, [library = harness.library] { return library; }, idle);
            std::stop_source serverWait;
            const BridgeRequest request(std::string(64, '0'), method, {}, BridgeProtocol::version);
            auto reply = std::async(std::launch::async, [&] {
                return connection->handleInBackground(request, serverWait.get_token());
            });
            if (!drops) {
                // With an executor that keeps its work, the handler must still be waiting after 50
                // ms. Stopping the server's wait is what lets it answer.
                EXPECT_EQ(reply.wait_for(50ms), std::future_status::timeout);
                serverWait.request_stop();
            }
            const bool answered = reply.wait_for(patience) == std::future_status::ready;
            EXPECT_TRUE(answered);
            idle->serveKept();  // the work given up still runs safely; it also frees a hung wait
            BridgeReply answer{};
            // reply.get() must neither throw nor rethrow from the handler's thread.
            EXPECT_NO_THROW(answer = reply.get());
            EXPECT_EQ(answer.failure, BridgeFailure::unavailable);
        }
    }
}

// invalidateRetrievals(false) keeps cursors that have already been issued; with true, they become
// stale.
TEST(BridgeConnectionRequests, InvalidationInFlightKeepsCursors) {
    Harness harness;
    harness.connection->enable(scopeOf({}, true));
    BridgeReply first = harness.send(harness.request("list_projects", {{"limit", 1}}));
    JSON cursor = first.result->object()->at("coverage").object()->at("next_cursor");

    harness.connection->invalidateRetrievals(false);
    EXPECT_TRUE(harness.send(harness.request("list_projects", {{"limit", 1}, {"cursor", cursor}})).result);
    harness.connection->invalidateRetrievals(true);
    EXPECT_EQ(harness.send(harness.request("list_projects", {{"limit", 1}, {"cursor", cursor}})).failure,
              BridgeFailure::staleCursor);
}

// Goes through the real socket client rather than calling the controller directly, so connecting,
// the credential exchange and contact recording are all exercised.
TEST(BridgeConnectionRequests, ServedThroughTheSocket) {
    Harness harness;
    harness.connection->enable(scopeOf({"p1"}));
    ClientTiming timing{20s, 40s};
    auto result = std::async(std::launch::async, [&] {
        JSON answer = UnixBridgeClient::request("list_projects", {}, harness.directory(), timing);
        harness.main->post([] {});
        return answer;
    });
    harness.pumpUntil([&] { return result.wait_for(0s) == std::future_status::ready; });
    const JSON answer = result.get();
    const JSONArray& projects = *answer.object()->at("evidence").array();
    ASSERT_EQ(projects.size(), 2u);  // p1 and its subproject p2
    EXPECT_EQ(harness.connection->status(harness.now), BridgeConnection::Status::connected);
}

// Neither a missing record file nor a disabled record starts a server or records a failure.
TEST(BridgeConnectionLifecycle, RestoreWithoutOrWithDisabledRecord) {
    Harness harness;
    harness.connection->restore();
    EXPECT_FALSE(harness.connection->record().enabled);
    EXPECT_FALSE(harness.connection->isServing());

    PrivateFiles::write(ConnectionRecord::disabled(), harness.directory());
    harness.connection->restore();
    EXPECT_FALSE(harness.connection->isServing());
    EXPECT_FALSE(harness.connection->failure());
}

// Each case makes restore fail in its own way. In every case restore throws unsafeConfiguration,
// turns the record off in memory only, leaves connection.json byte for byte as it was and records
// the failure; a server that was already running keeps serving.
TEST(BridgeConnectionLifecycle, FailedRestoreDisablesInMemoryOnly) {
    std::shared_ptr<UnixBridgeServer> other;  // another host's server on the same socket
    struct Case {
        const char* name;
        bool serving;  // a server that an earlier call started
        std::function<void(Harness&)> breakIt;
    };
    const std::vector<Case> cases = {
        {"failing provider", false, [](Harness& h) { h.snapshotFails = true; }},
        {"failing provider while serving", true, [](Harness& h) { h.snapshotFails = true; }},
        {"connection.json readable by others", false,
         [](Harness& h) { ::chmod((h.directory() / PrivateFiles::recordFileName).c_str(), 0644); }},
        {"socket in use by another server", false,
         [&other](Harness& h) {
             // Another server takes the socket path first and answers off to everything. restore
             // must leave that server's socket file in place.
             other = UnixBridgeServer::start(h.directory(), [](const BridgeRequest&, std::stop_token) {
                 return BridgeReply::withFailure(BridgeFailure::off);
             });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness harness;
        harness.connection->enable(scopeOf({"p1"}));
        // Stops the server that enable started, so that restore has to start one itself.
        if (!c.serving) harness.connection->shutdown();
        c.breakIt(harness);
        const std::optional<std::string> saved = savedBytes(harness.directory());
        ASSERT_TRUE(saved);

        EXPECT_EQ(testing::failureOf([&] { harness.connection->restore(); }), BridgeFailure::unsafeConfiguration);

        EXPECT_FALSE(harness.connection->record().enabled);
        EXPECT_TRUE(savedBytes(harness.directory()) == saved) << "connection.json changed";
        EXPECT_EQ(harness.connection->failure(), BridgeFailure::unsafeConfiguration);
        EXPECT_EQ(harness.connection->status(harness.now), BridgeConnection::Status::attention);
        EXPECT_EQ(harness.connection->isServing(), c.serving);
        // `other` is reset after each case so that the next case starts without it.
        if (other) {
            EXPECT_TRUE(std::filesystem::exists(harness.directory() / PrivateFiles::socketFileName));
            other->stop();
            other.reset();
        }
    }
}

// While the library is moving, restore keeps grants to deleted projects. Once the move has ended,
// it prunes p3, saves the record and bumps the retrieval revision; with nothing left to prune, the
// revision stays the same.
TEST(BridgeConnectionLifecycle, RestorePrunesDeletedGrantsUnlessMoving) {
    Harness harness;
    harness.connection->enable(scopeOf({"p1", "p3"}));
    harness.connection->shutdown();
    harness.setLibrary([](LibrarySnapshot& s) {
        s.projects.pop_back();
        s.isMoving = true;
    });
    harness.connection->restore();
    EXPECT_EQ(harness.connection->record().scope, scopeOf({"p1", "p3"}));
    EXPECT_TRUE(harness.connection->isServing());

    harness.connection->shutdown();
    harness.setLibrary([](LibrarySnapshot& s) { s.isMoving = false; });
    const std::uint64_t revision = harness.service->retrievalRevision();
    harness.connection->restore();
    EXPECT_EQ(harness.connection->record().scope, scopeOf({"p1"}));
    EXPECT_EQ(PrivateFiles::record(harness.directory())->scope, scopeOf({"p1"}));
    EXPECT_NE(harness.service->retrievalRevision(), revision);

    // Nothing deleted: nothing written, nothing invalidated.
    harness.connection->shutdown();
    const std::uint64_t unchanged = harness.service->retrievalRevision();
    harness.connection->restore();
    EXPECT_EQ(harness.service->retrievalRevision(), unchanged);
}

// A refused enable writes no record file, records no failure, starts no server and leaves the
// retrieval revision where it was.
TEST(BridgeConnectionLifecycle, RefusedEnableChangesNothing) {
    struct Case {
        const char* name;
        BridgeScope scope;
        BridgeFailure expected;
        std::function<void(Harness&)> setUp = nullptr;
    };
    const std::vector<Case> cases = {
        {"all recordings with a project", scopeOf({"p1"}, true), BridgeFailure::invalidRequest},
        {"no project", scopeOf({}), BridgeFailure::invalidRequest},
        {"a project that is not there", scopeOf({"p1", "gone"}), BridgeFailure::invalidRequest},
        {"record that cannot be written", scopeOf({"p1"}), BridgeFailure::unsafeConfiguration,
         [](Harness& h) {
             // The directory is prepared first, so the later write fails on the parent's mode and
             // not on a missing directory.
             PrivateFiles::prepareDirectory(h.directory());
             ::chmod(h.directory().parent_path().c_str(), 0775);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness harness;
        if (c.setUp) c.setUp(harness);
        const std::uint64_t revision = harness.service->retrievalRevision();

        EXPECT_EQ(testing::failureOf([&] { harness.connection->enable(c.scope); }), c.expected);

        EXPECT_FALSE(PrivateFiles::record(harness.directory()));
        EXPECT_FALSE(harness.connection->record().enabled);
        EXPECT_FALSE(harness.connection->failure());
        EXPECT_FALSE(harness.connection->isServing());
        EXPECT_EQ(harness.service->retrievalRevision(), revision);
    }
}

// The record is measured as it is written: one that just fits what reading a
// record allows is saved and reads back, one byte more is refused before
// anything changes.
TEST(BridgeConnectionLifecycle, GrantsMustKeepTheRecordReadable) {
    // For both enable and updateScope, a record of exactly maxRecordBytes must be saved, and one
    // byte more must be refused.
    for (const bool update : {false, true}) {
        for (const std::int64_t bytes : {PrivateFiles::maxRecordBytes, PrivateFiles::maxRecordBytes + 1}) {
            SCOPED_TRACE(std::string(update ? "updateScope, " : "enable, ") + std::to_string(bytes) + " bytes");
            Harness harness;
            BridgeScope granted;
            for (const std::string& id : grantsForRecordOf(static_cast<std::size_t>(bytes))) {
                granted.projectIDs.insert(id);
            }
            // The granted ids are added as projects so that the scope names projects that exist;
            // otherwise it would be refused as naming missing projects, not as too large.
            harness.setLibrary([&](LibrarySnapshot& s) {
                for (const std::string& id : granted.projectIDs) s.projects.push_back(project(id, std::nullopt, {}));
            });
            // The update case starts from an enabled record whose server must survive the refusal.
            if (update) harness.connection->enable(scopeOf({"p1"}));
            const ConnectionRecord before = harness.connection->record();
            const std::optional<std::string> savedBefore = savedBytes(harness.directory());
            const std::uint64_t revision = harness.service->retrievalRevision();
            const auto apply = [&] {
                update ? harness.connection->updateScope(granted) : harness.connection->enable(granted);
            };

            if (bytes <= PrivateFiles::maxRecordBytes) {
                apply();
                EXPECT_EQ(savedBytes(harness.directory())->size(), static_cast<std::size_t>(bytes));
                EXPECT_EQ(PrivateFiles::record(harness.directory())->scope, granted);
                continue;
            }
            EXPECT_EQ(testing::failureOf(apply), BridgeFailure::invalidRequest);
            EXPECT_TRUE(savedBytes(harness.directory()) == savedBefore) << "connection.json changed";
            EXPECT_EQ(harness.connection->record().enabled, before.enabled);
            EXPECT_EQ(harness.connection->record().scope, before.scope);
            EXPECT_EQ(harness.service->retrievalRevision(), revision);
            // A refused updateScope keeps the server from the earlier enable running; a refused
            // enable never started one.
            EXPECT_EQ(harness.connection->isServing(), update);
        }
    }
}

// The credential is 64 lowercase hex characters. Enabling again with another scope keeps it, but
// clears contact and the recorded failure.
TEST(BridgeConnectionLifecycle, EnableCreatesThenKeepsTheCredential) {
    Harness harness;
    harness.connection->enable(scopeOf({"p1"}));
    const std::string credential = *harness.connection->record().credential;
    EXPECT_EQ(credential.size(), 64u);
    EXPECT_EQ(credential.find_first_not_of("0123456789abcdef"), std::string::npos);
    ASSERT_TRUE(harness.send(harness.request("health")).result);

    harness.connection->enable(scopeOf({}, true, true));
    EXPECT_EQ(*harness.connection->record().credential, credential);
    EXPECT_FALSE(harness.connection->lastCommunication());
    EXPECT_FALSE(harness.connection->failure());
    EXPECT_TRUE(harness.connection->isServing());
    EXPECT_EQ(*PrivateFiles::record(harness.directory())->credential, credential);
}

// A regular file named bridge.sock stops the server from starting. enable throws unavailable, but
// the enabled record has already been saved, so the status is attention with no server.
TEST(BridgeConnectionLifecycle, EnableWhoseServerCannotStart) {
    Harness harness;
    PrivateFiles::prepareDirectory(harness.directory());
    testing::writeFile(harness.directory() / "bridge.sock", "not a socket");
    try {
        harness.connection->enable(scopeOf({"p1"}));
        FAIL() << "enable succeeded";
    } catch (const BridgeError& error) {
        EXPECT_EQ(error.failure(), BridgeFailure::unavailable);
    }
    EXPECT_TRUE(harness.connection->record().enabled);
    EXPECT_TRUE(PrivateFiles::record(harness.directory())->enabled);
    EXPECT_EQ(harness.connection->failure(), BridgeFailure::unavailable);
    EXPECT_EQ(harness.connection->status(harness.now), BridgeConnection::Status::attention);
    EXPECT_FALSE(harness.connection->isServing());
}

// A disabled record refuses updateScope as off before the library is read, which the call count
// shows. An empty scope is accepted as an update, and invalid scopes leave the previous scope in
// place.
TEST(BridgeConnectionLifecycle, UpdateScope) {
    Harness harness;
    try {
        harness.connection->updateScope(scopeOf({"p1"}));
        FAIL() << "updated a disabled record";
    } catch (const BridgeError& error) {
        EXPECT_EQ(error.failure(), BridgeFailure::off);
    }
    EXPECT_EQ(harness.snapshotCalls, 0);

    harness.connection->enable(scopeOf({"p1"}));
    harness.connection->updateScope(scopeOf({}));
    EXPECT_EQ(PrivateFiles::record(harness.directory())->scope, scopeOf({}));
    for (const BridgeScope& invalid : {scopeOf({"gone"}), scopeOf({"p1"}, true)}) {
        EXPECT_THROW(harness.connection->updateScope(invalid), BridgeError);
    }
    EXPECT_EQ(harness.connection->record().scope, scopeOf({}));
}

// Only enabling and a successful disconnect clear a recorded failure; what
// each operation leaves saved is what it holds in memory.
TEST(BridgeConnectionLifecycle, WhatEachOperationClearsAndSaves) {
    struct Case {
        const char* name;
        std::function<void(BridgeConnection&)> operation;
        bool clearsFailure;
        bool clearsContact;
    };
    const std::vector<Case> cases = {
        {"updateScope", [](BridgeConnection& c) { c.updateScope(scopeOf({"p3"})); }, false, false},
        {"restore", [](BridgeConnection& c) { c.restore(); }, false, false},
        {"shutdown", [](BridgeConnection& c) { c.shutdown(); }, false, true},
        {"enable", [](BridgeConnection& c) { c.enable(scopeOf({"p3"})); }, true, true},
        {"disconnect", [](BridgeConnection& c) { c.disconnect(); }, true, true},
    };
    // Every case starts with contact recorded and readError recorded. shutdown clears contact but
    // not the failure, while updateScope and restore clear neither.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness harness;
        harness.connection->enable(scopeOf({"p1"}));
        ASSERT_TRUE(harness.send(harness.request("health")).result);
        harness.snapshotFails = true;
        harness.send(harness.request("list_projects"));
        harness.snapshotFails = false;
        ASSERT_EQ(harness.connection->failure(), BridgeFailure::readError);

        c.operation(*harness.connection);

        EXPECT_EQ(harness.connection->failure().has_value(), !c.clearsFailure);
        EXPECT_EQ(harness.connection->lastCommunication().has_value(), !c.clearsContact);
        // Off is saved as the off record, not as an empty file.
        const std::optional<ConnectionRecord> saved = PrivateFiles::record(harness.directory());
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->enabled, harness.connection->record().enabled);
        EXPECT_EQ(saved->scope, harness.connection->record().scope);
    }
}

// A second shutdown, with no server running, still bumps the retrieval revision and clears
// contact. It keeps the record enabled and leaves no socket file.
TEST(BridgeConnectionLifecycle, ShutdownWithoutServer) {
    Harness harness;
    harness.connection->enable(scopeOf({"p1"}));
    harness.send(harness.request("health"));
    harness.connection->shutdown();
    const std::uint64_t revision = harness.service->retrievalRevision();
    harness.connection->shutdown();
    EXPECT_NE(harness.service->retrievalRevision(), revision);
    EXPECT_FALSE(harness.connection->lastCommunication());
    EXPECT_TRUE(harness.connection->record().enabled);
    EXPECT_FALSE(std::filesystem::exists(harness.directory() / "bridge.sock"));
}

// When a full rewrite is refused, disconnect empties connection.json in place. An empty file reads
// back as no record, and the controller records no failure.
TEST(BridgeConnectionLifecycle, DisconnectFallsBackToEmptyingTheFile) {
    Harness harness;
    harness.connection->enable(scopeOf({"p1"}));
    // A parent that others may write makes rewriting refuse; emptying in place does not look at it.
    ::chmod(harness.directory().parent_path().c_str(), 0775);
    harness.connection->disconnect();
    EXPECT_FALSE(harness.connection->failure());
    EXPECT_FALSE(harness.connection->record().enabled);
    EXPECT_FALSE(PrivateFiles::record(harness.directory()));
    EXPECT_EQ(std::filesystem::file_size(harness.directory() / "connection.json"), 0u);
}

// With the parent writable by group and the private directory itself open to group, neither
// rewriting nor emptying goes ahead. disconnect throws, records the failure and still turns the
// record off in memory and stops serving.
TEST(BridgeConnectionLifecycle, DisconnectWhenNothingCanBeWritten) {
    Harness harness;
    harness.connection->enable(scopeOf({"p1"}));
    ::chmod(harness.directory().parent_path().c_str(), 0775);
    ::chmod(harness.directory().c_str(), 0750);
    try {
        harness.connection->disconnect();
        FAIL() << "disconnect succeeded";
    } catch (const BridgeError& error) {
        EXPECT_EQ(error.failure(), BridgeFailure::unsafeConfiguration);
    }
    EXPECT_EQ(harness.connection->failure(), BridgeFailure::unsafeConfiguration);
    EXPECT_FALSE(harness.connection->record().enabled);
    EXPECT_FALSE(harness.connection->isServing());
}

// The probe reports off before enabling. With a server running, it passes but leaves incompatible
// recorded and records no contact. With no server, or with a listener that answers nonsense, it
// fails as unavailable and records that failure.
TEST(BridgeConnectionLifecycle, CheckReadiness) {
    Harness harness;
    EXPECT_EQ(harness.probe(), BridgeFailure::off);

    harness.connection->enable(scopeOf({"p1"}));
    harness.send(harness.request("list_items", {}, {}, 2));  // records incompatible
    EXPECT_EQ(harness.probe(), std::nullopt);
    EXPECT_EQ(harness.connection->failure(), BridgeFailure::incompatible);
    EXPECT_FALSE(harness.connection->lastCommunication());

    harness.connection->shutdown();
    EXPECT_EQ(harness.probe(), BridgeFailure::unavailable);
    EXPECT_EQ(harness.connection->failure(), BridgeFailure::unavailable);

    // A listener whose answer is no reply at all fails the probe with an
    // error that is not a bridge failure: still `unavailable`.
    UniqueFd listener = testing::bindSocket(harness.directory() / PrivateFiles::socketFileName);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    std::thread answering([&] {
        // If no connection arrives within `patience`, the thread gives up, so join cannot hang.
        if (!testing::waitReadable(listener.get(), patience)) return;
        UniqueFd client(::accept(listener.get(), nullptr, nullptr));
        testing::readLine(client.get());
        testing::sendAll(client.get(), "no reply\n");
    });
    EXPECT_EQ(harness.probe(), BridgeFailure::unavailable);
    EXPECT_EQ(harness.connection->failure(), BridgeFailure::unavailable);
    answering.join();
}

// A probe that completes after the credential it was started under has been replaced still reports
// unavailable to its caller, but it records no failure on the new connection.
TEST(BridgeConnectionLifecycle, CheckReadinessAfterRekeyingRecordsNothing) {
    Harness harness;
    harness.connection->enable(scopeOf({"p1"}));
    harness.connection->shutdown();  // the probe cannot reach a server

    std::optional<std::optional<BridgeFailure>> outcome;
    const int postsBefore = harness.main->posts;
    harness.connection->checkReadiness([&](std::optional<BridgeFailure> failure, std::string_view) { outcome = failure; });
    // Wait until the probe has failed and posted its completion, then re-key.
    auto deadline = std::chrono::steady_clock::now() + patience;
    // Polls the post count instead of running the loop. The probe's completion stays queued until
    // re-keying has happened.
    while (harness.main->posts == postsBefore && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    const std::string oldCredential = *harness.connection->record().credential;
    harness.connection->disconnect();
    harness.connection->enable(scopeOf({"p1"}));
    ASSERT_NE(*harness.connection->record().credential, oldCredential);

    harness.pumpUntil([&] { return outcome.has_value(); });
    EXPECT_EQ(*outcome, BridgeFailure::unavailable);
    EXPECT_FALSE(harness.connection->failure());
}

// Nothing can stop a server whose controller is gone, so it serves in a child
// process of its own instead of outliving this test in the test binary.
TEST(BridgeConnectionLifecycleDeathTest, ServerOutlivingItsControllerAnswersUnavailable) {
    // The threadsafe style runs the death test in a freshly started copy of the test binary, so
    // the threads of other tests do not carry over into the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto answer = [] {
        TempDir temp;
        const std::filesystem::path directory = temp.privateDirectory();
        {
            // The harness and the controller created in this block are both destroyed at its end,
            // while `temp`, and with it the socket's directory, outlives them.
            Harness harness;
            // Serve from a directory that outlives the harness.
            auto connection = BridgeConnection::create(
                directory, harness.service, {}, [library = harness.library] { return library; }, harness.main);
            connection->enable(scopeOf({"p1"}));
        }
        try {
            // Timings of 2000 ms bound the wait. A server still answering should reply
            // unavailable, since its controller is gone.
            UnixBridgeClient::request("health", {}, directory, ClientTiming{2000ms, 2000ms});
            return std::string("a result");
        } catch (const BridgeError& error) {
            return std::string(rawValue(error.failure()));
        }
    };
    // The child's stderr must contain "answered unavailable", and the child must exit with code 0.
    // std::_Exit leaves without running destructors or atexit handlers.
    EXPECT_EXIT(
        {
            const std::string got = answer();
            std::fprintf(stderr, "answered %s\n", got.c_str());
            // The orphaned server still runs: leave without destructors racing it.
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "answered unavailable");
}

}  // namespace
}  // namespace brelm
