/*
 * Tests UnixBridgeClient::request against a scripted host listening on the private socket. The
 * client sends one request line carrying the connection record's credential and returns the
 * result, or fails with a BridgeFailure. ScriptedHost binds the socket, answers one connection on
 * a thread with fixed bytes and records what the client sent; the join in received() or in the
 * destructor is what makes those bytes safe to read. The fixture writes an enabled record with a
 * fresh credential before each test, and tests unlink the socket file between cases so a new host
 * can bind the same path.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "TestSupport.hpp"
#include "brelm/UniqueFd.hpp"
#include "UnixBridgeTestSupport.hpp"
#include "brelm/PrivateFiles.hpp"
#include "brelm/UnixBridge.hpp"

namespace brelm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::bindSocket;
using testing::failureOf;
using testing::patience;
using testing::readLine;
using testing::waitReadable;

// A host stand-in that answers one connection with scripted bytes.
class ScriptedHost {
public:
    // Listening starts in the constructor, so a client may connect before answerOnce starts its
    // thread.
    explicit ScriptedHost(const fs::path& socketPath) : listener_(bindSocket(socketPath)) {
        ::listen(listener_.get(), 4);
    }
    ~ScriptedHost() { join(); }

    // Reads the request line, writes `reply` as it stands, then closes at once
    // or, with `holdOpen`, once the client has closed its end.
    void answerOnce(std::string reply, bool holdOpen = false) {
        // The thread waits at most `patience` for a connection, so a client that never connects
        // leaves received_ empty instead of holding up the test.
        thread_ = std::thread([this, reply = std::move(reply), holdOpen] {
            if (!waitReadable(listener_.get(), patience)) return;
            UniqueFd client(::accept(listener_.get(), nullptr, nullptr));
            received_ = readLine(client.get());
            // MSG_NOSIGNAL keeps a client that already closed from raising SIGPIPE; an empty reply
            // sends nothing and the host just closes.
            if (!reply.empty()) ::send(client.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
            // The wait ends when the client closes or sends more, which keeps the connection open
            // but silent for the reply-limit tests.
            if (holdOpen) waitReadable(client.get(), patience);
        });
    }
    // The bytes the client sent, line feed included.
    std::string received() {
        // Joining first means received_ is read only after the thread has finished writing it.
        join();
        return received_;
    }

private:
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    UniqueFd listener_;
    std::thread thread_;
    std::string received_;
};

class UnixBridgeClientTest : public ::testing::Test {
protected:
    // Every test starts with an enabled record holding this fixture's credential, so requests get
    // past the record check.
    void SetUp() override { PrivateFiles::write(ConnectionRecord{true, credential, {}}, directory); }

    JSON call(std::string_view method, const JSONObject& params = {}, const ClientTiming& timing = {}) {
        return UnixBridgeClient::request(method, params, directory, timing);
    }
    BridgeFailure failureOf(std::string_view method, const JSONObject& params = {},
                            const ClientTiming& timing = {}) {
        return testing::failureOf([&] { call(method, params, timing); });
    }
    fs::path socketPath() const { return directory / PrivateFiles::socketFileName; }

    testing::TempDir temp;
    fs::path directory = temp.privateDirectory();
    std::string credential = BridgeProtocol::randomToken();
};

TEST_F(UnixBridgeClientTest, SendsOneRequestLineWithTheRecordsCredentialAndReturnsTheResult) {
    ScriptedHost host(socketPath());
    host.answerOnce(R"({"result":{"items":[1,2]}})" "\n");

    const JSON result = call("list_items", JSONObject{{"limit", 5}});

    EXPECT_EQ(result, JSON(JSONObject{{"items", JSONArray{1, 2}}}));
    const std::string line = host.received();
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    // The line feed is stripped before decoding, since decode takes only the JSON text.
    const BridgeRequest sent = BridgeRequest::decode(std::string_view(line).substr(0, line.size() - 1));
    EXPECT_EQ(sent.bridgeAPIVersion(), 1);
    EXPECT_EQ(sent.credential(), credential);
    EXPECT_EQ(sent.method(), "list_items");
    EXPECT_EQ(JSON(sent.params()), JSON(JSONObject{{"limit", 5}}));
}

// A disabled record, a revoked one and a folder without one all give `off` before any socket is
// needed.
TEST_F(UnixBridgeClientTest, IsOffWithoutAnEnabledRecordEvenWithoutASocket) {
    PrivateFiles::write(ConnectionRecord::disabled(), directory);
    EXPECT_EQ(failureOf("health"), BridgeFailure::off);

    PrivateFiles::revokeRecord(directory);
    EXPECT_EQ(failureOf("health"), BridgeFailure::off);

    testing::TempDir empty;
    EXPECT_EQ(testing::failureOf([&] { UnixBridgeClient::request("health", {}, empty.privateDirectory()); }),
              BridgeFailure::off);
}

TEST_F(UnixBridgeClientTest, RefusesAMissingStaleOrUnsafeSocketFile) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        BridgeFailure expected;
    };
    // A missing socket, or one nobody listens on, is `unavailable`; a socket file that is not a
    // socket, carries group bits or has another owner is `unsafeConfiguration`.
    const Case cases[] = {
        {"missing", [](const fs::path&) {}, BridgeFailure::unavailable},
        {"stale", [](const fs::path& path) { bindSocket(path); }, BridgeFailure::unavailable},
        {"regular file", [](const fs::path& path) { testing::writeFile(path, "", 0600); },
         BridgeFailure::unsafeConfiguration},
        {"group bits",
         [](const fs::path& path) {
             bindSocket(path);
             ::chmod(path.c_str(), 0660);
         },
         BridgeFailure::unsafeConfiguration},
        {"foreign owner",
         [](const fs::path& path) {
             bindSocket(path);
             ::chown(path.c_str(), testing::foreignUid, testing::foreignGid);
         },
         BridgeFailure::unsafeConfiguration},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(socketPath().c_str());
        c.prepare(socketPath());
        EXPECT_EQ(failureOf("health"), c.expected);
    }
}

// A request whose params bring its encoding to exactly `bytes`.
JSONObject paramsForRequestOf(std::size_t bytes, const std::string& credential) {
    // Measures the encoding with an empty fill and pads by the difference; each x adds exactly one
    // byte, since it needs no escaping. Example: with an overhead of 80, a target of 16384 gives
    // 16304 x's. `bytes` must be at least the overhead, or the unsigned subtraction wraps.
    const auto sizeWith = [&](std::size_t fill) {
        return BridgeRequest(credential, "list_items", JSONObject{{"q", std::string(fill, 'x')}}, 1).encoded().size();
    };
    const std::size_t overhead = sizeWith(0);
    return JSONObject{{"q", std::string(bytes - overhead, 'x')}};
}

TEST_F(UnixBridgeClientTest, SendsARequestOfExactlyTheLimitAndNothingOfOneByteMore) {
    {
        ScriptedHost host(socketPath());
        host.answerOnce(R"({"result":true})" "\n");
        // 16,384 encoded bytes plus the line feed arrive as 16,385.
        EXPECT_EQ(call("list_items", paramsForRequestOf(16384, credential)), JSON(true));
        EXPECT_EQ(host.received().size(), 16385u);
    }
    ::unlink(socketPath().c_str());
    {
        ScriptedHost host(socketPath());
        host.answerOnce("");
        // One byte over the limit is refused as responseTooLarge, and the host receives nothing.
        EXPECT_EQ(failureOf("list_items", paramsForRequestOf(16385, credential)), BridgeFailure::responseTooLarge);
        EXPECT_EQ(host.received(), "");
    }
}

TEST_F(UnixBridgeClientTest, ReadsTheReplyLine) {
    // 13 is the length of {"result":""}, so 262144 - 13 x's make a line of exactly 262,144 bytes
    // before its line feed.
    const std::string exactlyTheLimit = R"({"result":")" + std::string(262144 - 13, 'x') + "\"}";
    ASSERT_EQ(exactlyTheLimit.size(), 262144u);
    const std::string oneByteMore = R"({"result":")" + std::string(262144 - 12, 'x') + "\"}";
    // Lines whose line feed ends a full read step of 4,096 bytes.
    const auto replyOf = [](std::size_t bytes) { return R"({"result":")" + std::string(bytes - 13, 'x') + "\"}\n"; };

    struct Case {
        const char* name;
        std::string reply;
        std::optional<BridgeFailure> failure;  // nothing: the call returns
    };
    // replyOf(4095) plus its line feed is 4,096 bytes, so the second line begins a new read step
    // and must still be noticed.
    const Case cases[] = {
        {"exactly the limit", exactlyTheLimit + "\n", std::nullopt},
        {"one byte over the limit", oneByteMore + "\n", BridgeFailure::invalidRequest},
        {"bytes after the line feed", R"({"result":1})" "\nx", BridgeFailure::invalidRequest},
        {"second line behind 4,095 bytes", replyOf(4095) + "{}\n", BridgeFailure::invalidRequest},
        {"second line behind 8,191 bytes", replyOf(8191) + "{}\n", BridgeFailure::invalidRequest},
        {"second line behind 12,287 bytes", replyOf(12287) + "{}\n", BridgeFailure::invalidRequest},
        {"failure", R"({"failure":"staleCursor"})" "\n", BridgeFailure::staleCursor},
        {"failure and result", R"({"result":1,"failure":"moving"})" "\n", BridgeFailure::moving},
        {"neither", "{}\n", BridgeFailure::unavailable},
        {"null result", R"({"result":null})" "\n", BridgeFailure::unavailable},
        {"closed without a line feed", R"({"result":1})", BridgeFailure::unavailable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(socketPath().c_str());
        ScriptedHost host(socketPath());
        host.answerOnce(c.reply);
        if (c.failure) {
            EXPECT_EQ(failureOf("get_item"), *c.failure);
        } else {
            // Only the exact-limit case returns, so its result is the known 262,131 x's.
            EXPECT_EQ(call("get_item"), JSON(std::string(262144 - 13, 'x')));
        }
    }
}

TEST_F(UnixBridgeClientTest, AReplyThatDoesNotDecodeIsTheReadersError) {
    // Text that is not JSON, and a timeout failure alongside a result, must throw JSONReadError
    // rather than turn into a BridgeFailure.
    for (const char* reply : {"not json\n", R"({"failure":"timeout","result":1})" "\n"}) {
        SCOPED_TRACE(reply);
        ::unlink(socketPath().c_str());
        ScriptedHost host(socketPath());
        host.answerOnce(reply);
        EXPECT_THROW(call("get_item"), JSONReadError);
    }
}

TEST_F(UnixBridgeClientTest, AHostThatClosesWithoutReplyingIsUnavailableAtOnce) {
    ScriptedHost host(socketPath());
    // The host closes right after reading, so the client must take the end of the stream as
    // unavailable without waiting out its reply limit.
    host.answerOnce("");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf("list_items"), BridgeFailure::unavailable);  // real 35-second limit
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// Each limit is told from the other, and the longer from the 35-second default, by ten times.
TEST_F(UnixBridgeClientTest, GivesUpAfterTheReplyLimitOfItsMethod) {
    // health waits 100 ms and every other method 1000 ms; the silent open host means only that
    // limit can end the call.
    const ClientTiming timing{.healthReply = 100ms, .reply = 1000ms};
    const std::tuple<const char*, std::chrono::milliseconds, std::chrono::milliseconds> cases[] = {
        {"health", 100ms, 1000ms},
        {"list_items", 1000ms, 10s},
    };
    for (const auto& [method, low, high] : cases) {
        SCOPED_TRACE(method);
        ::unlink(socketPath().c_str());
        ScriptedHost host(socketPath());
        host.answerOnce("", /*holdOpen=*/true);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(failureOf(method, {}, timing), BridgeFailure::unavailable);
        const auto elapsed = std::chrono::steady_clock::now() - started;
        EXPECT_GE(elapsed, low);
        EXPECT_LT(elapsed, high);
    }
}

TEST_F(UnixBridgeClientTest, SendsNothingToAHostOfAnotherUser) {
    // The listener's credentials are taken when it starts listening, so a
    // child that drops to another user before listen() plays a foreign host on
    // a socket file that passes the owner check.
    UniqueFd listener = bindSocket(socketPath());
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    // The pipe tells the test the child is listening, so the client cannot connect before listen()
    // has run as the other user.
    UniqueFd readyRead(ready[0]), readyWrite(ready[1]);

    int childStatus = -1;
    std::thread foreignHost([&] {
        childStatus = testing::runAsForeignUser([&] {
            // Exit codes: 3 setup failed, 2 no connection came, 1 the client sent bytes, 0 the
            // connection stayed empty.
            if (::listen(listener.get(), 4) != 0) return 3;
            if (::write(readyWrite.get(), "r", 1) != 1) return 3;
            if (!waitReadable(listener.get(), patience)) return 2;
            UniqueFd client(::accept(listener.get(), nullptr, nullptr));
            return readLine(client.get()).empty() ? 0 : 1;
        });
    });
    char byte;
    ASSERT_EQ(::read(readyRead.get(), &byte, 1), 1);

    // The client connects but refuses a peer of another user, reporting unavailable and sending
    // nothing.
    EXPECT_EQ(failureOf("health"), BridgeFailure::unavailable);
    foreignHost.join();
    EXPECT_EQ(childStatus, 0) << "1: the client sent bytes; 2: it never connected";
}

TEST_F(UnixBridgeClientTest, ClosesItsDescriptorOnEveryPath) {
    // Goes through a missing socket, a success, an oversized request, an undecodable reply and a
    // stale socket three times, and expects the process's count of open descriptors to be
    // unchanged.
    const int before = testing::openDescriptorCount();
    for (int round = 0; round < 3; ++round) {
        failureOf("health");  // no socket file
        {
            ScriptedHost host(socketPath());
            host.answerOnce(R"({"result":1})" "\n");
            call("health");
        }
        ::unlink(socketPath().c_str());
        {
            ScriptedHost host(socketPath());
            host.answerOnce("");
            failureOf("list_items", paramsForRequestOf(20000, credential));
        }
        ::unlink(socketPath().c_str());
        {
            ScriptedHost host(socketPath());
            host.answerOnce("garbage\n");
            EXPECT_THROW(call("health"), JSONReadError);
        }
        ::unlink(socketPath().c_str());
        // Bound but never listening, the socket is stale, so the client is refused when it
        // connects.
        bindSocket(socketPath());
        failureOf("health");  // stale: refused
        ::unlink(socketPath().c_str());
    }
    EXPECT_EQ(testing::openDescriptorCount(), before);
}

}  // namespace
}  // namespace brelm
