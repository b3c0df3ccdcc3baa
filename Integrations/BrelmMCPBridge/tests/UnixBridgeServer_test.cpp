#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.hpp"
#include "brelm/UniqueFd.hpp"
#include "UnixBridgeTestSupport.hpp"
#include "Waiting.hpp"
#include "brelm/PrivateFiles.hpp"
#include "brelm/UnixBridge.hpp"

namespace brelm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::bindSocket;
using testing::connectTo;
using testing::failureOf;
using testing::patience;
using testing::readToEnd;
using testing::sendAll;

const std::string invalidRequestLine = "{\"failure\":\"invalidRequest\"}\n";

std::string requestLine(const std::string& method) {
    return BridgeRequest("c", method, {}, BridgeProtocol::version).encoded() + "\n";
}

// What the handlers of a test saw; shared with handler threads that may
// outlive the test body.
struct HandlerLog {
    std::atomic<int> calls{0};
    std::atomic<bool> entered{false};
    std::atomic<bool> cancelled{false};
    std::atomic<bool> released{false};  // ends every wait of the handlers at once
};

// Answers {"method": <method>} after `delay` ("health" after `healthDelay`),
// or earlier when it is cancelled or released. A handler that must outlast a
// limit waits `patience`: only its cancellation ends it then.
UnixBridgeServer::Handler echoHandler(std::shared_ptr<HandlerLog> log, std::chrono::milliseconds delay = 0ms,
                                      std::optional<std::chrono::milliseconds> healthDelay = {}) {
    return [log, delay, healthDelay](const BridgeRequest& request, std::stop_token stop) {
        ++log->calls;
        log->entered = true;
        const auto until =
            std::chrono::steady_clock::now() + (request.method() == "health" ? healthDelay.value_or(delay) : delay);
        while (std::chrono::steady_clock::now() < until && !stop.stop_requested() && !log->released) {
            std::this_thread::sleep_for(2ms);
        }
        if (stop.stop_requested()) log->cancelled = true;
        return BridgeReply::withResult(JSONObject{{"method", request.method()}});
    };
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = patience) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class UnixBridgeServerTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (const auto& server : servers) {
            server->stop();
            EXPECT_TRUE(server->waitUntilEnded(patience));
        }
    }

    std::shared_ptr<UnixBridgeServer> start(UnixBridgeServer::Handler handler) {
        servers.push_back(UnixBridgeServer::start(directory, std::move(handler), timing));
        return servers.back();
    }
    std::shared_ptr<UnixBridgeServer> start() { return start(echoHandler(log)); }

    // One raw exchange: connect, send `bytes`, and read until the server closes
    // (nothing when it closed without a reply).
    std::string exchange(const std::string& bytes) {
        UniqueFd fd = connectTo(socketPath());
        if (!fd) return "<connect failed>";
        sendAll(fd.get(), bytes);
        return readToEnd(fd.get());
    }
    fs::path socketPath() const { return directory / PrivateFiles::socketFileName; }

    testing::TempDir temp;
    fs::path directory = temp.privateDirectory();
    // Limits far beyond what serving a request takes on any machine. A test of a limit sets a
    // short one, and what must outlast it waits until it is cancelled.
    ServerTiming timing{.requestRead = 10s, .healthHandler = 10s, .handler = 10s, .acceptPoll = 20ms};
    std::shared_ptr<HandlerLog> log = std::make_shared<HandlerLog>();
    std::vector<std::shared_ptr<UnixBridgeServer>> servers;
};

TEST_F(UnixBridgeServerTest, ServesTheClientOnAPrivateSocket) {
    start();

    struct stat status {};
    ASSERT_EQ(::lstat(socketPath().c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    PrivateFiles::write(ConnectionRecord{true, BridgeProtocol::randomToken(), {}}, directory);
    EXPECT_EQ(UnixBridgeClient::request("list_items", {}, directory), JSON(JSONObject{{"method", "list_items"}}));
    EXPECT_EQ(log->calls, 1);
}

TEST_F(UnixBridgeServerTest, ReclaimsASocketFileLeftByAnEndedProcess) {
    PrivateFiles::prepareDirectory(directory);
    bindSocket(socketPath());  // closed at once: nothing listens

    start();
    EXPECT_EQ(exchange(requestLine("health")), "{\"result\":{\"method\":\"health\"}}\n");
}

TEST_F(UnixBridgeServerTest, RefusesToStartBesideALiveServerAndLeavesItServing) {
    start();
    EXPECT_EQ(failureOf([&] { UnixBridgeServer::start(directory, echoHandler(log), timing); }),
              BridgeFailure::unsafeConfiguration);
    EXPECT_EQ(exchange(requestLine("health")), "{\"result\":{\"method\":\"health\"}}\n");
}

TEST_F(UnixBridgeServerTest, RefusesAnUnsafeSocketFileAndLeavesItAsFound) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
    };
    const Case cases[] = {
        {"regular file", [](const fs::path& path) { testing::writeFile(path, "keep", 0600); }},
        {"group bits",
         [](const fs::path& path) {
             bindSocket(path);
             ::chmod(path.c_str(), 0640);
         }},
        {"foreign owner",
         [](const fs::path& path) {
             bindSocket(path);
             ::chown(path.c_str(), testing::foreignUid, testing::foreignGid);
         }},
    };
    PrivateFiles::prepareDirectory(directory);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(socketPath().c_str());
        c.prepare(socketPath());
        EXPECT_EQ(failureOf([&] { UnixBridgeServer::start(directory, echoHandler(log), timing); }),
                  BridgeFailure::unsafeConfiguration);
        EXPECT_TRUE(fs::exists(fs::symlink_status(socketPath())));
    }
}

TEST_F(UnixBridgeServerTest, SocketPathOf103BytesServesAnd104IsRefused) {
    // "/tmp/b.XXXXXX" + "/" + name + "/bridge.sock"
    const std::size_t fixed = temp.path().native().size() + 1 + 1 + std::string("bridge.sock").size();
    const fs::path fits = temp.path() / std::string(103 - fixed, 'd');
    const fs::path tooLong = temp.path() / std::string(104 - fixed, 'd');

    auto server = UnixBridgeServer::start(fits, echoHandler(log), timing);
    server->stop();
    EXPECT_TRUE(server->waitUntilEnded(patience));
    EXPECT_EQ(failureOf([&] { UnixBridgeServer::start(tooLong, echoHandler(log), timing); }),
              BridgeFailure::unsafeConfiguration);
}

TEST_F(UnixBridgeServerTest, APeerOfAnotherUserGetsNoByteAndTheHandlerIsNotCalled) {
    start();
    // Let the foreign child reach the socket for the length of this test.
    const fs::path folders[] = {temp.path(), temp.path() / "data", directory};
    for (const auto& folder : folders) ::chmod(folder.c_str(), 0711);
    ::chmod(socketPath().c_str(), 0666);

    const int status = testing::runAsForeignUser([&] {
        UniqueFd fd = connectTo(socketPath());
        if (!fd) return 3;
        sendAll(fd.get(), requestLine("health"));
        return readToEnd(fd.get()).empty() ? 0 : 1;
    });

    ::chmod(socketPath().c_str(), 0600);
    for (const auto& folder : folders) ::chmod(folder.c_str(), 0700);
    EXPECT_EQ(status, 0) << "1: the peer got bytes; 3: it could not connect";
    EXPECT_EQ(log->calls, 0);
    EXPECT_EQ(exchange(requestLine("health")), "{\"result\":{\"method\":\"health\"}}\n");
}

TEST_F(UnixBridgeServerTest, AClientThatSendsNothingGetsInvalidRequestAfterTheReadLimit) {
    timing.requestRead = 200ms;
    start();
    UniqueFd fd = connectTo(socketPath());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(readToEnd(fd.get()), invalidRequestLine);
    EXPECT_GE(std::chrono::steady_clock::now() - started, timing.requestRead - 20ms);
}

TEST_F(UnixBridgeServerTest, AMalformedRequestGetsInvalidRequestWithoutTheHandlerAndServingGoesOn) {
    struct Case {
        const char* name;
        std::string bytes;
        bool closeWriting;
    };
    const Case cases[] = {
        {"two lines in one segment", requestLine("health") + requestLine("health"), false},
        {"not a request", "{}\n", false},
        {"not JSON", "hello\n", false},
        {"over 16,384 bytes", std::string(16385, 'x') + "\n", false},
        {"closed before the line feed", requestLine("health").substr(0, 10), true},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UniqueFd fd = connectTo(socketPath());
        sendAll(fd.get(), c.bytes);
        if (c.closeWriting) ::shutdown(fd.get(), SHUT_WR);
        EXPECT_EQ(readToEnd(fd.get()), invalidRequestLine);
    }
    EXPECT_EQ(log->calls, 0);
    EXPECT_EQ(exchange(requestLine("health")), "{\"result\":{\"method\":\"health\"}}\n");
}

// A request line whose line feed ends a full read step of 4,096 bytes: a
// second line behind it in the same write is refused like any other; alone,
// the line is served.
TEST_F(UnixBridgeServerTest, ASecondLineBehindARequestThatFillsReadStepsExactlyIsRefused) {
    const auto requestOf = [](std::size_t bytes) {
        const auto sizeWith = [](std::size_t fill) {
            return BridgeRequest("c", "health", {{"q", std::string(fill, 'x')}}, 1).encoded().size();
        };
        return BridgeRequest("c", "health", {{"q", std::string(bytes - sizeWith(0), 'x')}}, 1).encoded() + "\n";
    };
    start();
    for (const std::size_t bytes : {4095u, 8191u, 12287u}) {
        SCOPED_TRACE(bytes);
        const std::string line = requestOf(bytes);
        ASSERT_EQ(line.size(), bytes + 1);
        EXPECT_EQ(exchange(line + requestLine("health")), invalidRequestLine);
        EXPECT_EQ(log->calls, 0);
        EXPECT_EQ(exchange(line), "{\"result\":{\"method\":\"health\"}}\n");
        log->calls = 0;
    }
}

TEST_F(UnixBridgeServerTest, AHandlerSlowerThanItsWaitGetsNoReplyAndIsCancelled) {
    // "health" waits 200 ms for its handler, every other method 10 s. The "health" handler ends
    // only when cancelled, so it outlasts its wait however slow the machine; the others take twice
    // the "health" wait, which a load can only lengthen, and end far within their own.
    timing.healthHandler = 200ms;
    start(echoHandler(log, 2 * timing.healthHandler, patience));
    EXPECT_EQ(exchange(requestLine("health")), "");
    EXPECT_TRUE(eventually([&] { return log->cancelled.load(); }));

    log->cancelled = false;
    EXPECT_EQ(exchange(requestLine("list_items")), "{\"result\":{\"method\":\"list_items\"}}\n");
    EXPECT_FALSE(log->cancelled);
}

TEST_F(UnixBridgeServerTest, AReplyToAClientThatGaveUpIsDroppedQuietly) {
    // The handler outlasts the client's wait (it answers only once released) but not the
    // server's: the reply goes to a closed peer, which must neither raise a signal nor stop
    // serving. The next request is served once that reply has been written.
    start(echoHandler(log, patience));
    PrivateFiles::write(ConnectionRecord{true, BridgeProtocol::randomToken(), {}}, directory);
    EXPECT_EQ(failureOf([&] { UnixBridgeClient::request("health", {}, directory, {.healthReply = 20ms}); }),
              BridgeFailure::unavailable);
    ASSERT_TRUE(eventually([&] { return log->entered.load(); }));
    log->released = true;
    EXPECT_EQ(UnixBridgeClient::request("health", {}, directory, {.healthReply = patience}),
              JSON(JSONObject{{"method", "health"}}));
}

TEST_F(UnixBridgeServerTest, RepliesUpToTheLimitAndReplacesLargerOnes) {
    // {"result":"<fill>"} takes 13 bytes besides the fill.
    start([](const BridgeRequest& request, std::stop_token) {
        return BridgeReply::withResult(
            std::string(static_cast<std::size_t>(request.params().at("fill").number().value()), 'x'));
    });
    const auto replyTo = [&](std::size_t fill) {
        UniqueFd fd = connectTo(socketPath());
        sendAll(fd.get(), BridgeRequest("c", "get_item", {{"fill", fill}}, 1).encoded() + "\n");
        return readToEnd(fd.get());
    };
    EXPECT_EQ(replyTo(262144 - 13), "{\"result\":\"" + std::string(262144 - 13, 'x') + "\"}\n");
    EXPECT_EQ(replyTo(262145 - 13), "{\"failure\":\"responseTooLarge\"}\n");
}

TEST_F(UnixBridgeServerTest, StopRemovesTheSocketEndsTheIdleLoopAndIsIdempotent) {
    auto server = start();
    server->stop();
    EXPECT_FALSE(fs::exists(fs::symlink_status(socketPath())));
    EXPECT_TRUE(server->waitUntilEnded(patience));
    server->stop();

    // The path is free again for the next server.
    start();
    EXPECT_EQ(exchange(requestLine("health")), "{\"result\":{\"method\":\"health\"}}\n");
}

// A server that shut the connection only when its wait for the handler ended
// would do so after 5 s or later, however loaded the machine; one that shuts
// it at once takes milliseconds. The serving loop itself ends with that wait.
TEST_F(UnixBridgeServerTest, StopDuringAHandlerWaitShutsTheConnectionAtOnce) {
    timing.handler = 5s;
    auto server = start(echoHandler(log, patience));
    UniqueFd fd = connectTo(socketPath());
    sendAll(fd.get(), requestLine("list_items"));
    ASSERT_TRUE(eventually([&] { return log->entered.load(); }));

    const auto stopped = std::chrono::steady_clock::now();
    server->stop();
    EXPECT_EQ(readToEnd(fd.get()), "");
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 3s);

    EXPECT_TRUE(server->waitUntilEnded(patience));
    EXPECT_TRUE(eventually([&] { return log->cancelled.load(); }));
}

// As above, with the read's limit in place of the handler's.
TEST_F(UnixBridgeServerTest, StopDuringARequestReadEndsTheReadAtOnce) {
    timing.requestRead = 30s;
    auto server = start();
    UniqueFd fd = connectTo(socketPath());
    // Time for the loop to take the connection and start reading; were it later, the stop would
    // close the connection still waiting to be taken, with the same outcome.
    std::this_thread::sleep_for(100ms);

    const auto stopped = std::chrono::steady_clock::now();
    server->stop();
    EXPECT_EQ(readToEnd(fd.get()), "");
    EXPECT_TRUE(server->waitUntilEnded(patience));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 10s);
    EXPECT_EQ(log->calls, 0);
}

TEST_F(UnixBridgeServerTest, KeepsItselfAliveUntilItsLoopEnds) {
    std::weak_ptr<UnixBridgeServer> weak = UnixBridgeServer::start(directory, echoHandler(log), timing);
    EXPECT_EQ(exchange(requestLine("health")), "{\"result\":{\"method\":\"health\"}}\n");

    auto server = weak.lock();
    ASSERT_TRUE(server);
    server->stop();
    EXPECT_TRUE(server->waitUntilEnded(patience));
    server.reset();
    EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

TEST_F(UnixBridgeServerTest, LeavesNoDescriptorOpenAfterManyExchanges) {
    const int before = testing::openDescriptorCount();
    {
        // The health check's handler ends only when its wait is given up;
        // every other method's answers at once, far within its limit.
        timing.healthHandler = 50ms;
        auto server = UnixBridgeServer::start(directory, echoHandler(log, 0ms, patience), timing);
        for (int round = 0; round < 10; ++round) {
            EXPECT_EQ(exchange(requestLine("list_items")), "{\"result\":{\"method\":\"list_items\"}}\n");
            EXPECT_EQ(exchange("{}\n"), invalidRequestLine);
            EXPECT_EQ(exchange(requestLine("health")), "");  // handler too slow
            connectTo(socketPath());                          // connects and leaves at once
        }
        server->stop();
        EXPECT_TRUE(server->waitUntilEnded(patience));
    }
    EXPECT_EQ(testing::openDescriptorCount(), before);
}

}  // namespace
}  // namespace brelm
