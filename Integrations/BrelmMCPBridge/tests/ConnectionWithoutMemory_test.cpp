// The controller's operations when memory runs out at any one allocation on
// the way. This executable replaces operator new with one that can be told to
// fail at its N-th allocation, so it holds nothing else.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "TestSupport.hpp"
#include "UnixBridgeTestSupport.hpp"
#include "brelm/BridgeConnection.hpp"
#include "brelm/PrivateFiles.hpp"

namespace {

// Allocations left before operator new fails once; none fails while it is
// negative. Only one thread counts while it is set: the test's own, or one
// that the library starts while the test's threads are spared.
std::atomic<long> allocationsBeforeFailure = -1;
// This thread's allocations neither count nor fail.
thread_local bool allocationsSpared = false;

void* allocate(std::size_t size) {
    if (!allocationsSpared) {
        const long left = allocationsBeforeFailure.load();
        if (left == 0) {
            allocationsBeforeFailure = -1;
            throw std::bad_alloc();
        }
        if (left > 0) allocationsBeforeFailure = left - 1;
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace brelm {
namespace {

using testing::TempDir;

struct Operation {
    const char* name;
    // A private directory below the test's folder.
    std::filesystem::path (*directoryBelow)(const TempDir&);
    // Prepares the directory before the controller exists.
    std::function<void(const std::filesystem::path&)> prepare;
    bool libraryFails;  // the snapshot provider throws
    std::function<void(BridgeConnection&)> run;
};

// Whatever allocation fails, an operation that ends with the record enabled in
// memory and no server running has recorded a failure: the status never reads
// "Waiting for Claude" for a connection that nothing serves.
TEST(ConnectionWithoutMemory, NeverLeavesAnUnservedRecordEnabledWithoutFailure) {
    BridgeScope all;
    all.allRecordings = true;
    const Operation operations[] = {
        {"restore with a failing library",
         [](const TempDir& temp) { return temp.privateDirectory(); },
         [](const std::filesystem::path& directory) {
             PrivateFiles::write(ConnectionRecord{true, std::string(64, 'a'), {}}, directory);
         },
         true,
         [](BridgeConnection& connection) { connection.restore(); }},
        {"enable whose server cannot start",
         // A socket path over its limit: the record is written, the server is refused.
         [](const TempDir& temp) { return temp.path() / std::string(100, 'd') / "ClaudeBridge"; },
         [](const std::filesystem::path&) {},
         false,
         [&all](BridgeConnection& connection) { connection.enable(all); }},
    };
    for (const Operation& operation : operations) {
        bool failed = true;
        for (long failing = 0; failed; ++failing) {
            TempDir temp;
            const std::filesystem::path directory = operation.directoryBelow(temp);
            operation.prepare(directory);
            auto service = ReadService::create([](const ItemRef&) { return JSON(JSONObject{}); },
                                               [](const ItemRef&, std::string_view) { return SavedContent::absent(); },
                                               [](std::string_view, std::string_view) { return false; });
            auto connection = BridgeConnection::create(
                directory, service, {},
                [libraryFails = operation.libraryFails] {
                    if (libraryFails) throw std::runtime_error("library unreadable: " + std::string(100, 'x'));
                    return std::make_shared<const LibrarySnapshot>();
                },
                std::make_shared<RunLoop>());

            allocationsBeforeFailure = failing;
            try {
                operation.run(*connection);
            } catch (...) {
            }
            failed = allocationsBeforeFailure == -1;
            allocationsBeforeFailure = -1;

            const bool unserved = connection->record().enabled && !connection->isServing();
            EXPECT_FALSE(unserved && !connection->failure())
                << operation.name << ": allocation " << failing << " failed";
            connection->shutdown();
        }
    }
}

// A disconnect that cannot write the record off, nor empty it, says so
// whatever allocation fails on the way: the status never reads "Off" while
// the saved record may still be on.
TEST(ConnectionWithoutMemory, AFailedDisconnectAlwaysRecordsItsFailure) {
    bool failed = true;
    for (long failing = 0; failed; ++failing) {
        TempDir temp;
        const std::filesystem::path directory = temp.privateDirectory();
        PrivateFiles::write(ConnectionRecord{true, std::string(64, 'a'), {}}, directory);
        // A directory open to the group is refused for writing and emptying alike.
        std::filesystem::permissions(directory, std::filesystem::perms::group_read, std::filesystem::perm_options::add);
        auto service = ReadService::create([](const ItemRef&) { return JSON(JSONObject{}); },
                                           [](const ItemRef&, std::string_view) { return SavedContent::absent(); },
                                           [](std::string_view, std::string_view) { return false; });
        auto connection = BridgeConnection::create(
            directory, service, {}, [] { return std::make_shared<const LibrarySnapshot>(); },
            std::make_shared<RunLoop>());

        bool threw = false;
        allocationsBeforeFailure = failing;
        try {
            connection->disconnect();
        } catch (...) {
            threw = true;
        }
        failed = allocationsBeforeFailure == -1;
        allocationsBeforeFailure = -1;

        EXPECT_TRUE(threw) << "allocation " << failing << " failed";
        EXPECT_EQ(connection->failure(), BridgeFailure::unsafeConfiguration) << "allocation " << failing << " failed";
    }
}

// Limits that a loaded machine never reaches, so that a probe fails only as
// the test means it to.
constexpr std::chrono::seconds patience{60};

// Spares the calling thread's allocations for as long as it lives.
class SparedAllocations {
public:
    SparedAllocations() { allocationsSpared = true; }
    ~SparedAllocations() { allocationsSpared = false; }
    SparedAllocations(const SparedAllocations&) = delete;
    SparedAllocations& operator=(const SparedAllocations&) = delete;
};

// The threads of this process, the sanitizers' own among them.
std::size_t threadCount() {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// Waits until the threads that the library started before have ended, so
// that the one started next is the only one that counts allocations.
void awaitThreads(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (threadCount() != count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(threadCount(), count);
}

// A listener at the socket that answers every request with a line that is no
// reply: the probe fails with an error of another kind than a bridge failure.
class NoReplyListener {
public:
    explicit NoReplyListener(const std::filesystem::path& socketPath)
        : listener_(listening(socketPath)), thread_([this] { answer(); }) {}
    ~NoReplyListener() {
        ::shutdown(listener_.get(), SHUT_RDWR);  // ends the blocking accept
        thread_.join();
    }
    NoReplyListener(const NoReplyListener&) = delete;
    NoReplyListener& operator=(const NoReplyListener&) = delete;

private:
    // Listening before the thread accepts, which would otherwise fail at once.
    static UniqueFd listening(const std::filesystem::path& socketPath) {
        UniqueFd listener = testing::bindSocket(socketPath);
        if (::listen(listener.get(), 4) != 0) throw std::system_error(errno, std::generic_category(), "listen");
        return listener;
    }

    void answer() {
        SparedAllocations spared;
        while (true) {
            UniqueFd client(::accept(listener_.get(), nullptr, nullptr));
            if (!client) return;
            testing::readLine(client.get(), patience);
            testing::sendAll(client.get(), "no reply\n");
        }
    }

    UniqueFd listener_;
    std::thread thread_;
};

// The readiness probe's thread reports through the main executor whatever
// allocation fails on it: the process lives on, and the completion runs once
// with the probe's failure, its detail as it would read or "std::bad_alloc"
// when the memory ran out on the way, or empty when there was none left to
// word it.
TEST(ConnectionWithoutMemory, TheReadinessProbeAlwaysCompletesOnceWithItsFailure) {
    SparedAllocations spared;
    // Made once: its worker thread idles throughout.
    auto service = ReadService::create([](const ItemRef&) { return JSON(JSONObject{}); },
                                       [](const ItemRef&, std::string_view) { return SavedContent::absent(); },
                                       [](std::string_view, std::string_view) { return false; });
    const std::size_t threadsBefore = threadCount();
    for (const bool listening : {false, true}) {
        SCOPED_TRACE(listening ? "a listener that gives no reply" : "nothing listens");
        // One folder for the row, so that its detail reads the same each time.
        TempDir temp;
        std::string usualDetail;
        bool failed = true;
        // -1: no allocation fails, which gives the detail as it usually reads.
        for (long failing = -1; failed; ++failing) {
            auto main = std::make_shared<RunLoop>();
            BridgeConnectionOptions options;
            options.client = ClientTiming{patience, patience};
            auto connection =
                BridgeConnection::create(temp.privateDirectory(), service, {},
                                         [] { return std::make_shared<const LibrarySnapshot>(); }, main, options);
            BridgeScope all;
            all.allRecordings = true;
            connection->enable(all);
            connection->shutdown();  // the record stays enabled, with no server behind it
            ASSERT_NO_FATAL_FAILURE(awaitThreads(threadsBefore));
            std::optional<NoReplyListener> listener;
            if (listening) listener.emplace(temp.privateDirectory() / PrivateFiles::socketFileName);

            int completions = 0;
            std::optional<BridgeFailure> failure;
            std::string detail;
            allocationsBeforeFailure = failing;
            connection->checkReadiness([&](std::optional<BridgeFailure> found, std::string_view said) {
                ++completions;
                failure = found;
                detail = said;
            });
            main->runUntil([&] { return completions > 0; }, 2 * patience);
            failed = failing < 0 || allocationsBeforeFailure == -1;
            allocationsBeforeFailure = -1;
            main->drain();

            const std::string trace = "allocation " + std::to_string(failing) + " failed";
            EXPECT_EQ(completions, 1) << trace;
            EXPECT_EQ(failure, BridgeFailure::unavailable) << trace;
            EXPECT_EQ(connection->failure(), BridgeFailure::unavailable) << trace;
            if (failing < 0) {
                usualDetail = detail;
                EXPECT_FALSE(usualDetail.empty());
            } else {
                EXPECT_TRUE(detail == usualDetail || detail == "std::bad_alloc" || detail.empty())
                    << trace << ": " << detail;
            }
        }
    }
}

}  // namespace
}  // namespace brelm
