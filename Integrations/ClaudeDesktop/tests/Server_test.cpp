/*
 * Tests the MCP server end to end by playing its host over two pipes. A ServerSession owns the
 * pipes and a strict Server: handlers are registered through server() before start(), start()
 * hands the server a StdioTransport on the pipes, and the test then writes request lines into the
 * input pipe and reads answer lines from the output pipe. Most tests call initialize() first,
 * since a strict server refuses other methods until then. finish(), which the destructor also
 * calls, closes the input, waits for the server to answer what it read, and stops it. Some tests
 * skip the transport and call Server::answerLine directly.
 */
#include "mcp/Server.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "Waiting.hpp"
#include "support/Pipes.hpp"

namespace brelm::mcp {
namespace {

using namespace std::chrono_literals;
using testing::Pipe;
using testing::patience;

// A server on two pipes: the test plays the host that talks to it.
class ServerSession {
public:
    // The limits reach both the server and, through maxLineBytes_, the transport made in start().
    // strict is true, so methods other than initialize and ping are refused until initialize is
    // answered, as the first test checks.
    explicit ServerSession(Limits limits = {})
        : maxLineBytes_(limits.maxLineBytes),
          server_(ServerSettings{.name = "test-server", .version = "1.2.3", .instructions = "Be careful.",
                                 .capabilities = JSONObject{{"tools", JSONObject{}}}, .strict = true,
                                 .limits = limits}) {
        // The four handlers cover each way a handler can end. echo returns its params as the
        // result. refuse throws a protocol error, answered as -32602. explode throws a plain
        // exception and starve throws bad_alloc, both answered as -32603 in
        // AnswersMalformedMessagesAndGoesOn.
        server_.registerHandler("echo", [](const JSON& params) { return params; });
        server_.registerHandler("refuse", [](const JSON&) -> JSON { throw ProtocolError::invalidParams("No way."); });
        server_.registerHandler("explode", [](const JSON&) -> JSON { throw std::runtime_error("boom"); });
        server_.registerHandler("starve", [](const JSON&) -> JSON { throw std::bad_alloc(); });
    }
    // Runs finish for every session, so the input is closed and the server stopped even when an
    // ASSERT leaves the test early.
    ~ServerSession() { finish(); }

    Server& server() { return server_; }
    // The transport reads the input pipe and writes the output pipe. Lines longer than
    // maxLineBytes_ are reported as overlong rather than parsed.
    void start() {
        server_.start(std::make_shared<StdioTransport>(input_.readEnd(), output_.writeEnd(), maxLineBytes_));
    }

    // One line is one message, so the line feed ends it. send("") writes a bare line feed, an
    // empty line.
    void send(const std::string& line) { input_.write(line + "\n"); }
    // params default to an empty object, so every request built here carries a params member.
    void request(const JSON& id, const std::string& method, JSON params = JSONObject{}) {
        send(JSON(JSONObject{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}})
                 .write());
    }
    // Uses id "init" and revision 2025-06-18. The ASSERT fails the test but returns only from this
    // helper.
    void initialize() {
        request("init", "initialize", JSONObject{{"protocolVersion", "2025-06-18"}});
        ASSERT_EQ(nextResponse().object()->at("id"), JSON("init"));
    }

    // The next response line, raw.
    std::string nextLine() {
        // Reads a byte at a time so nothing past the line feed is taken from the pipe, and the
        // next line is left for the next call. On end of output or a read error it returns what it
        // has, possibly "".
        std::string line;
        char byte;
        while (::read(output_.readEnd(), &byte, 1) == 1 && byte != '\n') line.push_back(byte);
        return line;
    }
    // A line cut short by the end of output reaches the parser as it is.
    JSON nextResponse() { return JSON::parse(nextLine()); }
    // The next response line, or nothing when none is complete within `timeout`.
    std::optional<std::string> nextLineWithin(std::chrono::milliseconds timeout) {
        // The deadline is fixed once, so the whole line must arrive within timeout, not each byte.
        // With 2000 ms given and 1500 ms spent on the first bytes, only 500 ms are left for the
        // rest.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string line;
        // byte starts at 0 only to enter the loop. The loop ends right after the line feed is
        // read.
        for (char byte = 0; byte != '\n';) {
            // Recomputed before every byte so each poll waits only for what is left of the
            // deadline.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd entry{output_.readEnd(), POLLIN, 0};
            // Gives nothing once the deadline has passed or poll reports no readable byte in time.
            // The milliseconds left become poll's int timeout.
            if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
            // End of output also gives nothing, even with part of a line already read.
            if (::read(output_.readEnd(), &byte, 1) != 1) return std::nullopt;
            // The line feed itself is not kept, matching nextLine.
            if (byte != '\n') line.push_back(byte);
        }
        return line;
    }

    // Ends the input and waits until the server has answered what it read.
    void finish() {
        // Closing the input first lets the transport reach the end of input, so waitUntilCompleted
        // can return once everything read has been answered. stop comes last. The output pipe
        // still holds the answers for the test to read afterwards.
        input_.closeWrite();
        server_.waitUntilCompleted();
        server_.stop();
    }

private:
    std::size_t maxLineBytes_;
    // Declared before server_, so the pipes are made before the server and destroyed only after
    // it.
    Pipe input_, output_;
    Server server_;

};

// The error object the server writes: code, message, and the detail repeated under data.
JSON errorOf(int code, const std::string& message, const std::string& detail) {
    return JSONObject{{"code", code}, {"message", message}, {"data", JSONObject{{"detail", detail}}}};
}

// Before initialize, echo and even an unknown method get -32600 "not initialized" rather than
// -32601, while ping is answered. After initialize, echo works.
TEST(MCPServer, StrictModeRefusesEverythingButInitializeAndPingUntilInitializeIsAnswered) {
    ServerSession session;
    session.start();
    session.request(1, "echo");
    session.request(2, "no_such_method");
    session.request(3, "ping");
    // Each request runs on its own thread, so the answers come in any order.
    std::map<double, std::string> answers;
    for (int i = 0; i < 3; ++i) {
        const std::string line = session.nextLine();
        answers.emplace(*JSON::parse(line).object()->at("id").number(), line);
    }
    // The exact text pins the member order. Keys are sorted, so error comes before id and jsonrpc.
    EXPECT_EQ(answers[1],
              R"({"error":{"code":-32600,"data":{"detail":"Server is not initialized"},)"
              R"("message":"Invalid request: Server is not initialized"},"id":1,"jsonrpc":"2.0"})");
    EXPECT_EQ(JSON::parse(answers[2]).object()->at("error"),
              errorOf(-32600, "Invalid request: Server is not initialized", "Server is not initialized"));
    // ping's result is an empty object.
    EXPECT_EQ(answers[3], R"({"id":3,"jsonrpc":"2.0","result":{}})");

    // initialize comes after the refused calls, and its result echoes the client's revision
    // 2024-11-05 along with the settings given in the constructor.
    session.request(4, "initialize", JSONObject{{"protocolVersion", "2024-11-05"}});
    EXPECT_EQ(session.nextResponse().object()->at("result"),
              JSON(JSONObject{{"protocolVersion", "2024-11-05"},
                              {"capabilities", JSONObject{{"tools", JSONObject{}}}},
                              {"serverInfo", JSONObject{{"name", "test-server"}, {"version", "1.2.3"}}},
                              {"instructions", "Be careful."}}));
    session.request(5, "echo", JSONObject{{"a", 1}});
    EXPECT_EQ(session.nextLine(), R"({"id":5,"jsonrpc":"2.0","result":{"a":1}})");
}

// A known revision is echoed. An unknown string, a number or a missing protocolVersion gets the
// newest, 2025-11-25.
TEST(MCPServer, NegotiatesTheClientsRevisionWhenItIsKnownElseTheNewest) {
    const struct {
        JSON params;
        std::string expected;
    } cases[] = {
        {JSONObject{{"protocolVersion", "2025-11-25"}}, "2025-11-25"},
        {JSONObject{{"protocolVersion", "2025-06-18"}}, "2025-06-18"},
        {JSONObject{{"protocolVersion", "2025-03-26"}}, "2025-03-26"},
        {JSONObject{{"protocolVersion", "2024-11-05"}}, "2024-11-05"},
        {JSONObject{{"protocolVersion", "2099-01-01"}}, "2025-11-25"},
        {JSONObject{{"protocolVersion", 20250618}}, "2025-11-25"},
        {JSONObject{}, "2025-11-25"},
    };
    ServerSession session;
    session.start();
    // Every case is sent on one session with id 0, and each initialize is answered in turn.
    for (const auto& c : cases) {
        session.request(0, "initialize", c.params);
        EXPECT_EQ(session.nextResponse().object()->at("result").object()->at("protocolVersion"), JSON(c.expected))
            << c.params.write();
    }
}

TEST(MCPServer, AnswersMalformedMessagesAndGoesOn) {
    // A request to a method that does not exist, with `text` as a string in its params.
    const auto echoing = [](const std::string& text) {
        // The text is put into the line as raw bytes. A byte that breaks JSON or UTF-8 makes the
        // whole line a parse error with a null id, while sound text reaches method lookup and gets
        // -32601, as the last case shows.
        return R"({"jsonrpc":"2.0","id":7,"method":"nothing_here","params":{"a":")" + text + R"("}})";
    };
    // id is what the error must carry, nullptr where the id cannot be told. code is the JSON-RPC
    // error code expected.
    const struct {
        std::string line;
        JSON id;
        int code;
    } cases[] = {
        {"not json", nullptr, -32700},
        {R"({"jsonrpc":"2.0","id":1,"method":"echo")", nullptr, -32700},
        {"[]", nullptr, -32600},
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", nullptr, -32600},
        {R"({"id":7,"method":"ping"})", 7, -32600},
        {R"({"jsonrpc":"1.0","id":7,"method":"ping"})", 7, -32600},
        {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", nullptr, -32600},
        {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", nullptr, -32600},
        {R"({"jsonrpc":"2.0","id":8,"method":5})", 8, -32600},
        {R"({"jsonrpc":"2.0","id":8})", 8, -32600},
        {R"({"jsonrpc":"2.0","id":9,"method":"echo","params":[1]})", 9, -32602},
        {R"({"jsonrpc":"2.0","id":10,"method":"nothing_here"})", 10, -32601},
        {R"({"jsonrpc":"2.0","id":11,"method":"refuse"})", 11, -32602},
        {R"({"jsonrpc":"2.0","id":12,"method":"explode"})", 12, -32603},
        {R"({"jsonrpc":"2.0","id":14,"method":"starve"})", 14, -32603},
        // Sound JSON that the value reader refuses is still answered under its id.
        {R"({"jsonrpc":"2.0","id":20,"method":"echo","params":{"text":"\ud800"}})", 20, -32602},
        {R"({"jsonrpc":"2.0","id":21,"method":"echo","params":{"a":1,"a":2}})", 21, -32602},
        {R"({"jsonrpc":"2.0","id":22,"method":"echo","params":{"n":1e400}})", 22, -32602},
        {R"({"jsonrpc":"2.0","id":23,"method":"\udc00"})", 23, -32600},
        {R"({"jsonrpc":"2.0","id":24,"method":"ping","method":"ping"})", 24, -32600},
        {R"({"jsonrpc":"2.0","\u0069d":"25","method":"echo","params":[1e400]})", "25", -32602},
        {R"({"jsonrpc":"2.0","id":30,"method":"echo","params":{"a":)" + std::string(600, '[') + std::string(600, ']') +
             "}}",
         30, -32602},
        // ... unless the id itself cannot be told: JSON text that is no valid request.
        {R"({"jsonrpc":"2.0","id":26,"id":26,"method":"ping"})", nullptr, -32600},
        {R"({"jsonrpc":"2.0","id":2,"method":"ping","id":2})", nullptr, -32600},
        {R"({"jsonrpc":"2.0","id":1e400,"method":"ping"})", nullptr, -32600},
        {R"({"jsonrpc":"2.0","id":"\udc00","method":"ping"})", nullptr, -32600},
        {R"({"jsonrpc":"2.0","id":[27],"method":"echo","params":{"a":"\ud800"}})", nullptr, -32600},
        {std::string(100000, '[') + std::string(100000, ']'), nullptr, -32600},
        {R"({"jsonrpc":"2.0","id":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"method":"ping"})",
         nullptr, -32600},
        {"\xEF\xBB\xBF[1,1e400]", nullptr, -32600},
        // A byte order mark before the text is passed over, as the value reader passes over it.
        {"\xEF\xBB\xBF" R"({"jsonrpc":"2.0","id":31,"method":"echo","params":{"a":1,"a":2}})", 31, -32602},
        {"\xEF\xBB\xBF" R"( {"jsonrpc":"2.0","id":32,"method":"nothing_here"})", 32, -32601},
        {"\xEF\xBB\xBF", nullptr, -32700},
        {"\xEF\xBB\xBF\xEF\xBB\xBF" R"({"jsonrpc":"2.0","id":33,"method":"echo","params":[1e400]})", nullptr, -32700},
        {" \xEF\xBB\xBF" R"({"jsonrpc":"2.0","id":34,"method":"echo","params":[1e400]})", nullptr, -32700},
        {R"({"jsonrpc":"2.0","id":28,"method":"echo","params":{"a":"\ud800"})", nullptr, -32700},
        {R"({"jsonrpc":"2.0","id":29,"method":"echo","params":{"a":"\ud800"}} x)", nullptr, -32700},
        // Text that is not JSON has no id to answer under, whatever it seems to hold.
        {R"({"jsonrpc":"2.0","id":7,"method":"ping","x":NaN})", nullptr, -32700},
        {R"({"jsonrpc":"2.0","id":01,"method":"ping"})", nullptr, -32700},
        {R"({"jsonrpc":"2.0","id":+1,"method":"ping"})", nullptr, -32700},
        {R"({"jsonrpc":"2.0","id":7,"method":"ping","x":tru})", nullptr, -32700},
        {R"({"jsonrpc":"2.0","id":7,"method":"ping","x":truex})", nullptr, -32700},
        {R"({"jsonrpc":"2.0","id":7,"method":"ping","x":[1.,.5,1e]})", nullptr, -32700},
        {R"({"jsonrpc":"2.0","id":7,"method":"ping","x":-})", nullptr, -32700},
        {echoing(R"(\q)"), nullptr, -32700},
        {echoing(R"(\u12)"), nullptr, -32700},
        {echoing("\x01"), nullptr, -32700},           // a raw control character
        {echoing("\xff"), nullptr, -32700},           // a byte that is never UTF-8
        {echoing("\xc0\xaf"), nullptr, -32700},       // an overlong form of '/'
        {echoing("\xed\xa0\x80"), nullptr, -32700},   // a surrogate encoded as a character
        {echoing("caf\xc3"), nullptr, -32700},        // a character cut short
        {echoing("caf\xc3\xa9 \xf0\x9f\x8e\xa4"), 7, -32601},
    };
    // Initialized first, so each line is judged as a message and not refused for coming too early.
    ServerSession session;
    session.start();
    session.initialize();
    for (const auto& c : cases) {
        session.send(c.line);
        // The case's answer is read before the next ping is sent, so the two answers cannot swap.
        const JSON response = session.nextResponse();
        EXPECT_EQ(response.object()->at("id"), c.id) << c.line;
        EXPECT_EQ(response.object()->at("error").object()->at("code"), JSON(c.code)) << c.line;
        // A ping after each case shows the server is still reading and answering after the bad
        // line.
        session.request("after", "ping");
        EXPECT_EQ(session.nextResponse().object()->at("id"), JSON("after")) << c.line;
    }
    // The handler's message becomes the detail, and the message gets the "Invalid params: "
    // prefix.
    session.request(13, "refuse");
    EXPECT_EQ(session.nextResponse().object()->at("error"), errorOf(-32602, "Invalid params: No way.", "No way."));
}

// Keys are written sorted whatever order they came in. "/" stays unescaped. String, negative
// fractional and empty ids come back as they were sent.
TEST(MCPServer, EchoesIdsAndWritesSlashesUnescapedWithSortedKeys) {
    ServerSession session;
    session.start();
    session.initialize();
    session.send(R"({"method":"echo","params":{"z":"a/b","a":[1.5]},"id":"x/1","jsonrpc":"2.0"})");
    EXPECT_EQ(session.nextLine(), R"({"id":"x/1","jsonrpc":"2.0","result":{"a":[1.5],"z":"a/b"}})");
    session.send(R"({"jsonrpc":"2.0","id":-4.25,"method":"ping"})");
    EXPECT_EQ(session.nextLine(), R"({"id":-4.25,"jsonrpc":"2.0","result":{}})");
    session.send(R"({"jsonrpc":"2.0","id":"","method":"ping"})");
    EXPECT_EQ(session.nextLine(), R"({"id":"","jsonrpc":"2.0","result":{}})");
}

TEST(MCPServer, EchoesIdsExactlyAsWritten) {
    ServerSession session;
    session.start();
    session.request("init", "initialize", JSONObject{{"protocolVersion", "2025-03-26"}});  // with batches
    session.nextLine();
    // These ids would change if read as doubles or re-escaped: 9007199254740993 is not exactly
    // representable, and 18446744073709551617 is past 64 bits. Each must come back character for
    // character, alone, in a batch, and in a -32601 error.
    for (const std::string id : {"9007199254740993", "-9007199254740993", "18446744073709551617", "1.0", "2E3",
                                 R"("a\/b")", R"("\u00e9")"}) {
        const std::string ping = R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})";
        const std::string answer = R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{}})";
        session.send(ping);
        EXPECT_EQ(session.nextLine(), answer);
        session.send("[" + ping + "]");
        EXPECT_EQ(session.nextLine(), "[" + answer + "]");
        session.send(R"({"jsonrpc":"2.0","method":"nothing_here","id":)" + id + "}");
        // Sorted keys put id between error and jsonrpc, so the id as written sits between two
        // commas.
        EXPECT_NE(session.nextLine().find(R"(,"id":)" + id + ","), std::string::npos) << id;
    }
}

// Each response of a line as "id code" ("id ok" for a result); a batch's in brackets.
std::string describe(const JSON& response) {
    // A batch is described member by member, recursively.
    if (const JSONArray* batch = response.array()) {
        std::string text = "[";
        // A member is compared by address with the last one to close the bracket. Two results with
        // ids 1 and "e" give [1 ok, "e" ok].
        for (const JSON& element : *batch) text += describe(element) + (&element == &batch->back() ? "]" : ", ");
        return text;
    }
    const JSONObject& members = *response.object();
    // A response without error counts as a result. The id and the code are written as JSON text,
    // so string ids keep their quotes, as in "e" ok or null -32600.
    const auto error = members.find("error");
    return members.at("id").write() + " " +
           (error == members.end() ? "ok" : error->second.object()->at("code").write());
}

// Batches are taken only under 2025-03-26. Under any other revision a batch gets one -32600 error
// with a null id. Notifications inside a batch get no answer, and a batch of notifications only
// gets none at all.
TEST(MCPServer, AnswersBatchesOnlyUnderTheRevisionThatHasThem) {
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    const std::string notification = R"({"jsonrpc":"2.0","method":"notifications/progress"})";
    const std::string batch = "[" + ping + "," + notification + R"(,{"jsonrpc":"2.0","id":"e","method":"echo"}])";
    const struct {
        std::string version;
        std::string line;
        std::string expected;  // "" for no answer at all
    } cases[] = {
        {"2025-03-26", batch, R"([1 ok, "e" ok])"},
        {"2025-03-26", " [" + ping + "] ", "[1 ok]"},
        {"2025-03-26", R"([1,[],{"jsonrpc":"2.0","id":2,"method":"nothing_here"},{"id":3,"method":"ping"}])",
         "[null -32600, null -32600, 2 -32601, 3 -32600]"},
        {"2025-03-26", R"([{"jsonrpc":"2.0","id":4,"method":"echo","params":{"a":"\ud800"}},)" + ping + "]",
         "[4 -32602, 1 ok]"},
        {"2025-03-26", "[]", "null -32600"},
        {"2025-03-26", " [ ] ", "null -32600"},
        {"2025-03-26", "[" + notification + "," + notification + "]", ""},
        {"2025-03-26", "[" + ping + ",", "null -32700"},
        {"2025-03-26", "\xEF\xBB\xBF[" + ping + "]", "[1 ok]"},
        {"2025-03-26", "[" + std::string(100000, '[') + std::string(100000, ']') + "]", "[null -32600]"},
        {"2025-06-18", batch, "null -32600"},
        {"2025-11-25", batch, "null -32600"},
        {"2024-11-05", batch, "null -32600"},
    };
    // A fresh session for each case, since initialize fixes the revision the batch is judged
    // under.
    for (const auto& c : cases) {
        ServerSession session;
        session.start();
        session.request("init", "initialize", JSONObject{{"protocolVersion", c.version}});
        ASSERT_EQ(session.nextResponse().object()->at("id"), JSON("init"));
        session.send(c.line);
        session.request("after", "ping");
        // The two lines are answered in either order.
        std::set<std::string> answers{describe(session.nextResponse())};
        // A second answer is read only when one is expected, so a case without an answer does not
        // block on a line that never comes.
        if (!c.expected.empty()) answers.insert(describe(session.nextResponse()));
        std::set<std::string> expected{R"("after" ok)"};
        if (!c.expected.empty()) expected.insert(c.expected);
        EXPECT_EQ(answers, expected) << c.version << " " << c.line;
    }
}

TEST(MCPServer, RefusesALongBatchWholeAndKeepsABatchsAnswerWithinItsLimit) {
    // At most three members and 600 bytes of answer. Notifications count toward the three: an echo
    // with three notifications has four members and is refused whole.
    Limits limits;
    limits.maxBatchMessages = 3;
    limits.maxBatchAnswerBytes = 600;
    // Answered with a response of about 45 bytes and the text.
    const auto echo = [](int id, std::size_t textBytes) {
        return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"echo","params":{"t":")" +
               std::string(textBytes, 'x') + R"("}})";
    };
    // Answered with an invalid request error of about 150 bytes and the id.
    const auto invalid = [](const std::string& id) { return R"({"id":")" + id + R"(","method":"ping"})"; };
    const std::string longId(100, 'd');
    const std::string notification = R"({"jsonrpc":"2.0","method":"notifications/progress"})";
    const struct {
        std::string line;
        std::string expected;
    } cases[] = {
        {"[" + echo(1, 10) + "," + echo(2, 10) + "," + echo(3, 10) + "]", "[1 ok, 2 ok, 3 ok]"},
        // The answer keeps room for the error responses of the later members, long ids and all.
        {"[" + echo(1, 400) + "," + invalid(longId) + "]", "[1 -32603, \"" + longId + "\" -32600]"},
        {"[" + echo(1, 300) + "," +
             R"({"jsonrpc":"2.0","id":")" + longId + R"(","method":"echo","params":{"t":")" + std::string(500, 'x') +
             R"("}}])",
         "[1 -32603, \"" + longId + "\" -32603]"},
        // ... and a batch whose error responses alone would not fit is refused whole.
        {"[" + echo(1, 10) + "," + invalid(std::string(150, 'i')) + "," + invalid(std::string(150, 'j')) + "]",
         "null -32600"},
        {"[" + echo(1, 10) + "," + echo(2, 10) + "," + echo(3, 10) + "," + echo(4, 10) + "]", "null -32600"},
        {"[" + echo(1, 10) + "," + notification + "," + notification + "," + notification + "]", "null -32600"},
        // The second answer does not fit after the first: the batch is full, and the third is
        // answered with the same error unhandled; a member answered as it was read keeps its answer.
        {"[" + echo(1, 100) + "," + echo(2, 500) + "," + echo(3, 10) + "]", "[1 ok, 2 -32603, 3 -32603]"},
        {"[" + echo(1, 100) + "," + echo(2, 500) + "," + invalid("v") + "]", "[1 ok, 2 -32603, \"v\" -32600]"},
        {"[" + echo(1, 700) + "]", "[1 -32603]"},
    };
    // Each case has its own session, since the limits are given at construction.
    for (const auto& c : cases) {
        ServerSession session(limits);
        session.start();
        session.request("init", "initialize", JSONObject{{"protocolVersion", "2025-03-26"}});
        ASSERT_EQ(session.nextResponse().object()->at("id"), JSON("init"));
        session.send(c.line);
        const std::string answer = session.nextLine();
        EXPECT_EQ(describe(JSON::parse(answer)), c.expected) << c.line;
        // Whatever is cut, the written answer never goes past maxBatchAnswerBytes.
        EXPECT_LE(answer.size(), limits.maxBatchAnswerBytes) << c.line;
    }
}

TEST(MCPServer, RunsAsManyRequestsAtOnceAsItsWorkersAndItsByteBudgetAllow) {
    // maxHeldRequestBytes and maxHandlingBytes bound how many requests run together, in addition
    // to the number of workers.
    Limits tight;
    tight.maxHeldRequestBytes = 20000;
    tight.maxHandlingBytes = 1000;
    tight.maxBatchAnswerBytes = 1000;
    const struct {
        Limits limits;
        std::size_t textBytes;  // of a string in each request's params
        std::size_t expectedRunning;
    } cases[] = {
        {Limits{}, 10, Limits{}.workers},
        // Parsing such a line takes more room than lines have: each is read once the one before
        // has been answered.
        {tight, 1500, 1},
        {tight, 100, Limits{}.workers},
    };
    // The synchronisation state is new in each case, so one case's released flag cannot let the
    // next case's handlers through.
    for (const auto& c : cases) {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t running = 0, mostRunning = 0;
        bool released = false;

        ServerSession session(c.limits);
        // Each hold records the largest number of requests running together, then blocks until the
        // test releases all of them.
        session.server().registerHandler("hold", [&](const JSON&) {
            std::unique_lock lock(mutex);
            mostRunning = std::max(mostRunning, ++running);
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
            --running;
            return JSON(JSONObject{});
        });
        session.start();
        session.initialize();
        // Three times as many requests as workers, so some must wait whatever the budget.
        const int requests = 3 * static_cast<int>(c.limits.workers);
        for (int id = 0; id < requests; ++id) {
            session.request(id, "hold", JSONObject{{"text", std::string(c.textBytes, 'x')}});
        }
        {
            std::unique_lock lock(mutex);
            // Waits until exactly the expected number are running. On a timeout the ASSERT ends
            // the test.
            ASSERT_TRUE(changed.wait_for(lock, patience, [&] { return running == c.expectedRunning; })) << c.textBytes;
        }
        // Room for one more request to start, were it let; a slow machine only gives it less.
        std::this_thread::sleep_for(100ms);
        {
            std::lock_guard lock(mutex);
            released = true;
            changed.notify_all();
        }
        std::set<double> answered;
        // Ids are collected as numbers. requests distinct values mean every held request was
        // answered once.
        for (int i = 0; i < requests; ++i) answered.insert(*session.nextResponse().object()->at("id").number());
        EXPECT_EQ(answered.size(), static_cast<std::size_t>(requests)) << c.textBytes;
        // Equality and not just a lower bound: none ran beyond the worker or byte limit, even with
        // others waiting.
        EXPECT_EQ(mostRunning, c.expectedRunning) << c.textBytes;
    }
}

TEST(MCPServer, HandlesNoMoreOfABatchOnceAResponseDidNotFitOrItsRoomIsAllKept) {
    Limits limits;
    limits.maxBatchAnswerBytes = 1000;
    // No transport: lines go through answerLine, and the batch answer is limited to 1000 bytes.
    Server server(ServerSettings{.name = "s", .version = "1", .instructions = "", .limits = limits});
    std::string handled;  // the ids of the requests whose handler ran, in order
    // The expected handled strings below show batch members being handled in order, each adding
    // its id.
    server.registerHandler("fill", [&](const JSON& params) {
        handled += (handled.empty() ? "" : " ") + params.object()->at("id").write();
        // The result is a string of n 'x' characters, so n sets the size of the member's answer.
        return JSON(std::string(static_cast<std::size_t>(*params.object()->at("n").number()), 'x'));
    });
    // 2025-03-26 so batches are taken. Its answer is not needed.
    server.answerLine(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})");
    // A request whose result is a string of `bytes`.
    const auto fill = [](int id, std::size_t bytes) {
        const std::string idText = std::to_string(id);
        return R"({"jsonrpc":"2.0","id":)" + idText + R"(,"method":"fill","params":{"id":)" + idText +
               R"(,"n":)" + std::to_string(bytes) + "}}";
    };
    // Without jsonrpc this member is -32600, and its handler never runs.
    const std::string invalid = R"({"id":"v","method":"fill"})";
    const auto batch = [&](std::size_t firstBytes) {
        return "[" + fill(1, firstBytes) + "," + fill(2, 0) + "," + fill(3, 0) + "]";
    };
    // The longest first result that the answer takes: it leaves room only for the errors that the
    // other two members may need.
    std::size_t filling = 0;
    while (describe(JSON::parse(*server.answerLine(batch(filling + 1)))).starts_with("[1 ok")) ++filling;

    const struct {
        std::string line;
        std::string expectedHandled;
        std::string expected;
    } cases[] = {
        {batch(filling - 1), "1 2 3", "[1 ok, 2 ok, 3 ok]"},
        {batch(filling), "1", "[1 ok, 2 -32603, 3 -32603]"},
        {batch(filling + 1), "1", "[1 -32603, 2 -32603, 3 -32603]"},
        {"[" + fill(1, 0) + "," + fill(2, 900) + "," + invalid + "," + fill(4, 0) + "," + fill(5, 0) + "]", "1 2",
         "[1 ok, 2 -32603, \"v\" -32600, 4 -32603, 5 -32603]"},
    };
    for (const auto& c : cases) {
        // Cleared here because the search loop above also ran the handler.
        handled.clear();
        // Every case has a request, so an answer is always expected.
        const auto answer = server.answerLine(c.line);
        ASSERT_TRUE(answer) << c.line;
        EXPECT_EQ(describe(JSON::parse(*answer)), c.expected) << c.line;
        EXPECT_EQ(handled, c.expectedHandled) << c.line;
        EXPECT_LE(answer->size(), limits.maxBatchAnswerBytes) << c.line;
    }
}

TEST(MCPServer, AnswersWhatNeedsNoWaitingAtOnceHoweverManyRequestsWait) {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t running = 0;
    bool released = false;
    ServerSession session;
    // Holds its request, or refuses it at once when its params ask so, as its check tells.
    const auto refusedAtOnce = [](const JSON& params) { return params.object()->contains("refused"); };
    session.server().registerHandler(
        "hold",
        [&](const JSON& params) {
            if (refusedAtOnce(params)) throw ProtocolError::invalidParams("Refused.");
            std::unique_lock lock(mutex);
            ++running;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
            return JSON(JSONObject{});
        },
        [&](const JSON& params) { return !refusedAtOnce(params); });
    // Waiting::never lets list be answered while every worker is busy.
    session.server().registerHandler("list", [](const JSON&) { return JSON("listed"); }, Server::Waiting::never);
    session.start();
    session.initialize();
    // Every worker holds a request, and more wait behind them.
    const std::size_t holds = Limits{}.workers + 2;
    for (std::size_t id = 0; id < holds; ++id) session.request(static_cast<double>(id), "hold");
    {
        std::unique_lock lock(mutex);
        // Returns once every worker holds a request, so the cases below run while more holds wait.
        ASSERT_TRUE(changed.wait_for(lock, patience, [&] { return running == Limits{}.workers; }));
    }

    const struct {
        std::string line;
        std::string expected;
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":"p","method":"ping"})", R"("p" ok)"},
        {R"({"jsonrpc":"2.0","id":"l","method":"list"})", R"("l" ok)"},
        {R"({"jsonrpc":"2.0","id":"i","method":"initialize","params":{}})", R"("i" ok)"},
        {R"({"jsonrpc":"2.0","id":"n","method":"nothing_here"})", R"("n" -32601)"},
        {R"({"jsonrpc":"2.0","id":"h","method":"hold","params":[]})", R"("h" -32602)"},
        {R"({"jsonrpc":"2.0","id":"r","method":"hold","params":{"refused":true}})", R"("r" -32602)"},
        {"not json", "null -32700"},
    };
    for (const auto& c : cases) {
        session.send(c.line);
        // A bounded wait, so a line stuck behind the held requests fails the case instead of
        // blocking the test.
        const auto answer = session.nextLineWithin(patience);
        if (!answer) {
            ADD_FAILURE() << "not answered while requests wait: " << c.line;
            break;  // on to releasing them
        }
        EXPECT_EQ(describe(JSON::parse(*answer)), c.expected) << c.line;
    }
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    std::set<std::string> answered;
    // Ids are written as JSON text. The six expected ids equal workers + 2 only when
    // Limits{}.workers is 4.
    for (std::size_t i = 0; i < holds; ++i) answered.insert(session.nextResponse().object()->at("id").write());
    EXPECT_EQ(answered, (std::set<std::string>{"0", "1", "2", "3", "4", "5"}));
}

TEST(MCPServer, AnswersOneLineWithoutATransport) {
    // Never started: answerLine answers a line directly and returns the text, or nothing.
    Server server(ServerSettings{.name = "s", .version = "1", .instructions = ""});
    server.registerHandler("echo", [](const JSON& params) { return params; });
    const auto initialized = server.answerLine(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})");
    ASSERT_TRUE(initialized);
    EXPECT_NE(initialized->find(R"("protocolVersion":"2025-03-26")"), std::string::npos);
    // The notification in the batch adds nothing to the answer, which holds only the request's
    // result.
    EXPECT_EQ(server.answerLine(R"([{"jsonrpc":"2.0","id":2,"method":"echo","params":{"a":1}},)"
                                R"({"jsonrpc":"2.0","method":"note"}])"),
              R"([{"id":2,"jsonrpc":"2.0","result":{"a":1}}])");
    // A notification alone, or a blank line, gets no answer at all.
    EXPECT_EQ(server.answerLine(R"({"jsonrpc":"2.0","method":"note"})"), std::nullopt);
    EXPECT_EQ(server.answerLine(" "), std::nullopt);
}

// Not initialized, yet nothing here is answered. Messages without an id are not answered even with
// bad params, and neither is a response from the client nor an empty line. The next line read must
// be the ping's answer.
TEST(MCPServer, NeverAnswersNotificationsOrClientResponses) {
    ServerSession session;
    session.start();
    session.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    session.send(R"({"jsonrpc":"2.0","method":"echo","params":{}})");
    session.send(R"({"jsonrpc":"2.0","method":"echo","params":[1]})");
    session.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":null})");
    session.send(R"({"jsonrpc":"2.0","method":"echo","params":{"a":"\ud800","a":1e400}})");
    session.send(R"({"jsonrpc":"2.0","id":99,"result":{}})");
    session.send("");
    session.request("only", "ping");
    EXPECT_EQ(session.nextResponse().object()->at("id"), JSON("only"));
}

TEST(MCPServer, ReportsAnOverlongLineAsAParseErrorAndReadsOn) {
    Pipe input, output;
    Server server(ServerSettings{.name = "s", .version = "1", .instructions = ""});
    // A 64-byte line limit, so the 1000-space line is overlong.
    server.start(std::make_shared<StdioTransport>(input.readEnd(), output.writeEnd(), 64));
    // The writer sends both lines and closes the input on its own thread, so the server reaches
    // the end of input and waitUntilCompleted can return.
    std::thread writer([&] {
        input.write(std::string(1000, ' ') + "\n" + R"({"jsonrpc":"2.0","id":2,"method":"ping"})" + "\n");
        input.closeWrite();
    });
    server.waitUntilCompleted();
    writer.join();
    // The server has completed before this, so one read takes both answers.
    output.closeWrite();
    std::string text(4096, '\0');
    text.resize(static_cast<std::size_t>(::read(output.readEnd(), text.data(), text.size())));
    // The two lines are answered in either order.
    const std::size_t firstEnd = text.find('\n') + 1;
    EXPECT_EQ((std::set<std::string>{text.substr(0, firstEnd), text.substr(firstEnd)}),
              (std::set<std::string>{R"({"error":{"code":-32700,"data":{"detail":"Message exceeds the line limit"},)"
                                     R"("message":"Parse error: Message exceeds the line limit"},"id":null,)"
                                     R"("jsonrpc":"2.0"})"
                                     "\n",
                                     R"({"id":2,"jsonrpc":"2.0","result":{}})"
                                     "\n"}));
}

// slow returns "slow" only if fast runs while it still waits, which needs two handler threads at
// once.
TEST(MCPServer, HandlesRequestsConcurrentlyOffTheCallingThread) {
    std::mutex mutex;
    std::condition_variable changed;
    bool fastDone = false;
    std::vector<std::thread::id> handlerThreads;

    ServerSession session;
    session.server().registerHandler("slow", [&](const JSON&) -> JSON {
        std::unique_lock lock(mutex);
        handlerThreads.push_back(std::this_thread::get_id());
        // Answered only if "fast" can run while this one still waits.
        return changed.wait_for(lock, patience, [&] { return fastDone; }) ? JSON("slow") : JSON("starved");
    });
    session.server().registerHandler("fast", [&](const JSON&) -> JSON {
        std::lock_guard lock(mutex);
        handlerThreads.push_back(std::this_thread::get_id());
        fastDone = true;
        changed.notify_all();
        return "fast";
    });
    session.start();
    session.initialize();
    session.request(1, "slow");
    session.request(2, "fast");
    std::map<double, JSON> results;
    for (int i = 0; i < 2; ++i) {
        const JSON response = session.nextResponse();
        results.emplace(*response.object()->at("id").number(), response.object()->at("result"));
    }
    EXPECT_EQ(results[1], JSON("slow"));
    EXPECT_EQ(results[2], JSON("fast"));
    ASSERT_EQ(handlerThreads.size(), 2u);
    EXPECT_NE(handlerThreads[0], handlerThreads[1]);
    // Handlers run off the test's thread, so writing requests and reading answers go on while they
    // wait.
    EXPECT_NE(handlerThreads[0], std::this_thread::get_id());
}

TEST(MCPServer, AnswersWhatWasReadBeforeTheInputEnded) {
    // Ignored so that a write to a pipe with no reader fails with an error instead of ending the
    // test process.
    std::signal(SIGPIPE, SIG_IGN);
    ServerSession session;
    session.server().registerHandler("late", [](const JSON& params) {
        // The delay keeps requests running when finish closes the input, so their answers come
        // only after the input has ended.
        std::this_thread::sleep_for(50ms);
        return params;
    });
    session.start();
    session.initialize();
    for (int id = 0; id < 5; ++id) session.request(id, "late", JSONObject{{"n", id}});
    session.finish();  // returns only once every request has been answered
    std::set<double> answered;
    // The answers were written before finish returned and wait in the output pipe until read here.
    for (int i = 0; i < 5; ++i) answered.insert(*session.nextResponse().object()->at("id").number());
    EXPECT_EQ(answered, (std::set<double>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace brelm::mcp
