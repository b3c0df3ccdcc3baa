// The controller's operations when memory runs out at any one allocation on
// the way. This executable replaces operator new with one that can be told to
// fail at its N-th allocation, so it holds nothing else.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "TestSupport.hpp"
#include "brelm/BridgeConnection.hpp"
#include "brelm/PrivateFiles.hpp"

namespace {

// Allocations left before operator new fails once; none fails while it is
// negative. Only the test's own thread allocates while it is set.
long allocationsBeforeFailure = -1;

void* allocate(std::size_t size) {
    if (allocationsBeforeFailure == 0) {
        allocationsBeforeFailure = -1;
        throw std::bad_alloc();
    }
    if (allocationsBeforeFailure > 0) --allocationsBeforeFailure;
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

}  // namespace
}  // namespace brelm
