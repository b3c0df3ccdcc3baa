/*
 * Tests the tools/call handler of BrelmClaudeMCP against a real UnixBridgeServer serving a
 * temporary private directory, through a scripted host that returns a set reply and records every
 * request it gets. Each test builds a ScriptedHost, sets its reply with answer(), drives
 * callToolHandler directly or through call(), then checks both the MCP result and host.received().
 * Together the tests cover how arguments are forwarded, which answers carry structuredContent,
 * names refused before any request, callReachesHost agreeing with the handler, the text for each
 * bridge failure, and the byte limits on arguments, answer text and the whole result.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "BrelmClaudeMCP.hpp"
#include "TestSupport.hpp"
#include "Waiting.hpp"
#include "brelm/PrivateFiles.hpp"
#include "brelm/Protocol.hpp"
#include "brelm/UnixBridge.hpp"
#include "mcp/JSONRPC.hpp"

namespace brelm {
namespace {

using namespace std::chrono_literals;

// A host that answers every bridge request with `reply` and keeps what it got.
class ScriptedHost {
public:
    // Writes an enabled connection record, with a fresh random credential and every recording in
    // scope, into the private directory before the bridge server is started on that same
    // directory.
    ScriptedHost() {
        BridgeScope everything;
        everything.allRecordings = true;
        PrivateFiles::write(
            ConnectionRecord{.enabled = true, .credential = BridgeProtocol::randomToken(), .scope = everything},
            directory_.privateDirectory());
        server_ = UnixBridgeServer::start(
            directory_.privateDirectory(),
            [this](const BridgeRequest& request, std::stop_token) {
                // The handler runs on the server's threads while the test thread calls answer()
                // and received(), so both members are touched only under mutex_; the reply is
                // returned by value, a copy of reply_.
                std::lock_guard lock(mutex_);
                received_.push_back(request);
                return reply_;
            },
            // Far beyond what an answer takes on any machine; no test here waits them out.
            ServerTiming{.requestRead = 10s, .healthHandler = 10s, .handler = 30s, .acceptPoll = 20ms});
    }
    // Stops the bridge and waits, bounded by testing::patience, for it to end, so no handler is
    // still running while the members it uses are destroyed.
    ~ScriptedHost() {
        server_->stop();
        server_->waitUntilEnded(testing::patience);
    }

    void answer(BridgeReply reply) {
        std::lock_guard lock(mutex_);
        reply_ = std::move(reply);
    }
    // Returns a copy, so the caller can inspect it while the handler goes on appending.
    std::vector<BridgeRequest> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    // The directory is given as a callable returning this host's path; both reply timeouts are set
    // far above anything an answer takes.
    BrelmClaudeMCP::BridgeSettings bridge() const {
        return {.directory = [path = directory_.privateDirectory()] { return path; },
                .timing = ClientTiming{.healthReply = 20s, .reply = 40s}};
    }
    // By default "arguments" is an empty object; passing std::nullopt leaves the member out of
    // params entirely, which SendsEmptyParamsWithoutArguments relies on.
    JSON call(const std::string& name, std::optional<JSONObject> arguments = JSONObject{}) {
        JSONObject params{{"name", name}};
        if (arguments) params.emplace("arguments", std::move(*arguments));
        return BrelmClaudeMCP::callToolHandler(params, bridge());
    }

private:
    testing::TempDir directory_;
    std::mutex mutex_;
    // Until answer() is called, every request is answered with an empty object as its result.
    BridgeReply reply_ = BridgeReply::withResult(JSONObject{});
    std::vector<BridgeRequest> received_;
    std::shared_ptr<UnixBridgeServer> server_;
};

// The MCP result expected for a bridge failure: one text item holding message(failure), isError
// true, and no structuredContent member.
JSON failureResult(BridgeFailure failure) {
    return JSONObject{{"content", JSONArray{JSONObject{{"type", "text"}, {"text", message(failure)}}}},
                      {"isError", true}};
}

// A string member whose sorted compact answer text has exactly `bytes` bytes.
JSON answerOfSize(std::size_t bytes) {
    // The frame is {"t":""} as data() writes it, 8 bytes, so answerOfSize(262144) holds 262136
    // 'a's; `bytes` must be at least the frame.
    const std::size_t frame = JSON(JSONObject{{"t", ""}}).data().size();
    return JSONObject{{"t", std::string(bytes - frame, 'a')}};
}

TEST(CallTool, ForwardsTheCallAndReturnsTheAnswerAsTextAndStructuredContent) {
    ScriptedHost host;
    const JSON answer = JSONObject{{"evidence", JSONArray{JSONObject{{"title", "Q1/Q2 review"}, {"count", 3}}}},
                                   {"coverage", JSONObject{{"complete", true}}}};
    host.answer(BridgeReply::withResult(answer));

    const JSON result =
        host.call("list_items", JSONObject{{"limit", 20}, {"cursor", "a/b"}, {"include_descendants", false}});

    // The text is the answer written with sorted keys and the slash escaped as \/; the next check
    // shows it parses back to the same value.
    const std::string text = R"({"coverage":{"complete":true},"evidence":[{"count":3,"title":"Q1\/Q2 review"}]})";
    EXPECT_EQ(result, JSON(JSONObject{{"content", JSONArray{JSONObject{{"type", "text"}, {"text", text}}}},
                                      {"structuredContent", answer},
                                      {"isError", false}}));
    EXPECT_EQ(JSON::parse(text), answer);

    const auto received = host.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method(), "list_items");
    EXPECT_EQ(received[0].params().at("limit").number(), 20.0);  // an integer arrives as a number
    EXPECT_EQ(received[0].params().at("cursor"), JSON("a/b"));
    EXPECT_EQ(received[0].params().at("include_descendants"), JSON(false));
}

TEST(CallTool, GivesStructuredContentOnlyForAnObjectAnswer) {
    ScriptedHost host;
    // Arrays, strings, numbers and booleans still come back as their written text in the content
    // item, but the result has no structuredContent member.
    for (const JSON& answer : {JSON(JSONArray{1, "a/b"}), JSON("text"), JSON(3), JSON(true)}) {
        host.answer(BridgeReply::withResult(answer));
        EXPECT_EQ(host.call("list_items"),
                  JSON(JSONObject{{"content", JSONArray{JSONObject{{"type", "text"}, {"text", answer.data()}}}},
                                  {"isError", false}}))
            << answer.data();
    }
}

TEST(CallTool, SendsEmptyParamsWithoutArguments) {
    ScriptedHost host;
    // The three ways of giving no arguments (absent, empty object, null) must each reach the host
    // as empty params.
    host.call("list_projects", std::nullopt);
    host.call("get_item", JSONObject{});
    BrelmClaudeMCP::callToolHandler(JSONObject{{"name", "search_items"}, {"arguments", nullptr}}, host.bridge());
    const auto received = host.received();
    ASSERT_EQ(received.size(), 3u);
    for (const auto& request : received) EXPECT_TRUE(request.params().empty()) << request.method();
}

TEST(CallTool, RefusesNamesOutsideTheCatalogueWithoutAskingTheHost) {
    ScriptedHost host;
    // Matching is exact, so a changed case, a surrounding space or an empty name is refused with
    // invalidParams; a missing name or array arguments also throw, and the last check shows none
    // of these reached the host.
    for (const char* name : {"List_items", " list_items", "list_items ", "delete_item", ""}) {
        try {
            host.call(name);
            ADD_FAILURE() << "accepted '" << name << "'";
        } catch (const mcp::ProtocolError& error) {
            EXPECT_EQ(error.code(), mcp::ErrorCode::invalidParams);
            EXPECT_EQ(error.detail(), "Unknown read-only tool.");
            EXPECT_STREQ(error.what(), "Invalid params: Unknown read-only tool.");
        }
    }
    EXPECT_THROW(BrelmClaudeMCP::callToolHandler(JSONObject{}, host.bridge()), mcp::ProtocolError);
    EXPECT_THROW(BrelmClaudeMCP::callToolHandler(JSONObject{{"name", "get_item"}, {"arguments", JSONArray{}}},
                                                 host.bridge()),
                 mcp::ProtocolError);
    EXPECT_TRUE(host.received().empty());
}

// The server answers a call that will not reach the host without waiting on it: the check must
// agree with what the handler does.
TEST(CallTool, TellsAheadWhetherACallReachesTheHost) {
    ScriptedHost host;
    // Inside {"query":"..."} the 12 bytes of wrapping push tooLong past maxArgumentBytes, while
    // substr(20) shortens it to maxArgumentBytes − 20 characters, 8 bytes under the limit once
    // wrapped.
    const std::string tooLong(BrelmClaudeMCP::maxArgumentBytes, 'q');
    const struct {
        JSON params;
        bool reachesHost;
    } cases[] = {
        {JSONObject{{"name", "list_items"}}, true},
        {JSONObject{{"name", "get_item"}, {"arguments", JSONObject{{"id", "x"}}}}, true},
        {JSONObject{{"name", "get_item"}, {"arguments", nullptr}}, true},
        {JSONObject{{"name", "search_items"}, {"arguments", JSONObject{{"query", tooLong.substr(20)}}}}, true},
        {JSONObject{{"name", "delete_item"}}, false},
        {JSONObject{{"name", "List_items"}}, false},
        {JSONObject{}, false},
        {JSONObject{{"name", 3}}, false},
        {JSONObject{{"name", "get_item"}, {"arguments", JSONArray{}}}, false},
        {JSONObject{{"name", "get_item"}, {"arguments", "{}"}}, false},
        {JSONObject{{"name", "search_items"}, {"arguments", JSONObject{{"query", tooLong}}}}, false},
    };
    // Each prediction is compared with whether the handler really sent exactly one request;
    // ProtocolError is swallowed because the refused cases throw, while the overlong query returns
    // a failure result instead.
    for (const auto& c : cases) {
        EXPECT_EQ(BrelmClaudeMCP::callReachesHost(c.params), c.reachesHost) << c.params.write();
        const std::size_t before = host.received().size();
        try {
            BrelmClaudeMCP::callToolHandler(c.params, host.bridge());
        } catch (const mcp::ProtocolError&) {
        }
        EXPECT_EQ(host.received().size() - before, c.reachesHost ? 1U : 0U) << c.params.write();
    }
}

TEST(CallTool, GivesEachBridgeFailureItsMessage) {
    ScriptedHost host;
    // Each failure in allBridgeFailures is scripted in turn; after the loop a BridgeReply with
    // neither result nor failure must read as unavailable.
    for (const BridgeFailure failure : allBridgeFailures) {
        host.answer(BridgeReply::withFailure(failure));
        EXPECT_EQ(host.call("get_item"), failureResult(failure)) << rawValue(failure);
    }
    // A reply with neither result nor failure.
    host.answer(BridgeReply{});
    EXPECT_EQ(host.call("get_item"), failureResult(BridgeFailure::unavailable));
}

TEST(CallTool, ShowsAnErrorOfAnotherKindAsUnavailable) {
    // A directory callable that throws an exception of another kind gives the unavailable result
    // instead of escaping the handler; an empty directory, holding no connection record, gives
    // off.
    const BrelmClaudeMCP::BridgeSettings noHome{.directory = []() -> std::filesystem::path {
        throw std::runtime_error("no home folder");
    }};
    EXPECT_EQ(BrelmClaudeMCP::callToolHandler(JSONObject{{"name", "list_projects"}}, noHome),
              failureResult(BridgeFailure::unavailable));

    testing::TempDir empty;  // no record: the connection is off
    const BrelmClaudeMCP::BridgeSettings off{.directory = [&] { return empty.privateDirectory(); }};
    EXPECT_EQ(BrelmClaudeMCP::callToolHandler(JSONObject{{"name", "list_projects"}}, off),
              failureResult(BridgeFailure::off));
}

TEST(CallTool, LimitsArgumentsTo15359BytesWithSlashesCountingTwo) {
    ScriptedHost host;
    // The frame {"query":"\/"} is 14 bytes, so fits has 15345 'q's plus a slash and writes to
    // exactly 15359 bytes, and tooLong, one 'q' longer, writes to 15360.
    const std::size_t frame = JSON(JSONObject{{"query", "/"}}).write().size();  // the slash written as "\/"
    const std::string fits = std::string(15359 - frame, 'q') + "/";
    const std::string tooLong = std::string(15360 - frame, 'q') + "/";
    ASSERT_EQ(JSON(JSONObject{{"query", fits}}).write().size(), 15359u);

    EXPECT_EQ(host.call("search_items", JSONObject{{"query", fits}}).object()->at("isError"), JSON(false));
    // The overlong query is answered with invalidRequest before any request is sent, so the host
    // receives only `fits`, unchanged.
    EXPECT_EQ(host.call("search_items", JSONObject{{"query", tooLong}}), failureResult(BridgeFailure::invalidRequest));

    const auto received = host.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].params().at("query"), JSON(fits));
}

TEST(CallTool, LimitsTheAnswerTextTo262144Bytes) {
    // An answer text of exactly 262144 bytes passes whole; one byte more throws BridgeError with
    // responseTooLarge.
    EXPECT_EQ(BrelmClaudeMCP::answerText(answerOfSize(262144)).size(), 262144u);
    try {
        BrelmClaudeMCP::answerText(answerOfSize(262145));
        ADD_FAILURE() << "an answer text of 262,145 bytes passed";
    } catch (const BridgeError& error) {
        EXPECT_EQ(error.failure(), BridgeFailure::responseTooLarge);
    }
    // Sorted keys and escaped slashes are what is measured.
    EXPECT_EQ(BrelmClaudeMCP::answerText(JSONObject{{"b", "/"}, {"a", 1}}), R"({"a":1,"b":"\/"})");
}

TEST(CallTool, LimitsTheWholeResultTo262015Bytes) {
    // The result holds the answer twice, so its size grows by two bytes per answer byte; a control
    // character (six bytes in the answer text, seven once escaped again) shifts the parity.
    const auto resultOfSize = [](std::size_t bytes) {
        // With no prefix the size is empty + 2·filler, so it reaches `bytes` only when bytes −
        // empty is even; the control-character prefix changes `empty` by an odd amount and covers
        // the other parity, and logic_error is thrown if neither works.
        for (const std::string prefix : {"", "\x01"}) {
            const auto sizeWith = [&](std::size_t filler) {
                const JSON answer = JSONObject{{"t", prefix + std::string(filler, 'a')}};
                return JSON(JSONObject{{"content", JSONArray{JSONObject{{"type", "text"}, {"text", answer.data()}}}},
                                       {"structuredContent", answer},
                                       {"isError", false}})
                    .write()
                    .size();
            };
            const std::size_t empty = sizeWith(0);
            if ((bytes - empty) % 2 == 0) {
                const std::size_t filler = (bytes - empty) / 2;
                EXPECT_EQ(sizeWith(filler), bytes);
                return JSON(JSONObject{{"t", prefix + std::string(filler, 'a')}});
            }
        }
        throw std::logic_error("no answer of that size");
    };

    ScriptedHost host;
    // The limit is on the whole result: 262016 bytes is refused with responseTooLarge although its
    // answer text is only about half of the 262144 allowed.
    host.answer(BridgeReply::withResult(resultOfSize(262015)));
    EXPECT_EQ(host.call("list_items").object()->at("isError"), JSON(false));
    host.answer(BridgeReply::withResult(resultOfSize(262016)));
    EXPECT_EQ(host.call("list_items"), failureResult(BridgeFailure::responseTooLarge));
}

}  // namespace
}  // namespace brelm
