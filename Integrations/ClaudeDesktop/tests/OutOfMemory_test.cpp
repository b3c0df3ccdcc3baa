// The server when one allocation fails, at every point of handling a line in
// turn. Its own executable: it replaces the program's operator new with one
// that fails the chosen allocation of the calling thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>

#include "mcp/Server.hpp"

namespace {

// Allocations of this thread so far, and the one that fails (none at 0).
thread_local std::size_t allocations = 0;
thread_local std::size_t failingAllocation = 0;

}  // namespace

// The compiler cannot tell that these two belong together once it has inlined them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t bytes) {
    if (++allocations == failingAllocation) throw std::bad_alloc();
    if (void* block = std::malloc(bytes == 0 ? 1 : bytes)) return block;
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace brelm::mcp {
namespace {

struct Outcome {
    std::optional<std::string> answer;
    std::size_t allocations;
};

// Answers `line`, the `failing`-th allocation on the way failing (none at 0).
Outcome answerFailing(Server& server, const std::string& line, std::size_t failing) {
    allocations = 0;
    failingAllocation = failing;
    std::optional<std::string> answer = server.answerLine(line);
    failingAllocation = 0;
    return {std::move(answer), allocations};
}

// The codes of the errors in a line's answer, every member of a batch's.
std::string errorCodes(const JSON& answer) {
    if (const JSONArray* members = answer.array()) {
        std::string codes;
        for (const JSON& member : *members) codes += errorCodes(member) + " ";
        return codes;
    }
    const auto error = answer.object()->find("error");
    return error == answer.object()->end() ? "" : error->second.object()->at("code").write();
}

// A JSON array of zeros that takes about `bytes`: each zero a whole value once parsed.
std::string zeros(std::size_t bytes) {
    std::string text(bytes | 1, '0');
    for (std::size_t i = 1; i < text.size(); i += 2) text[i] = ',';
    return "[" + text + "]";
}

std::string emptyObjects(int count) {
    std::string text = "[{}";
    for (int i = 1; i < count; ++i) text += ",{}";
    return text + "]";
}

std::string request(const std::string& id, const std::string& method, const std::string& params = "{}") {
    return R"({"jsonrpc":"2.0","id":")" + id + R"(","method":")" + method + R"(","params":)" + params + "}";
}

TEST(ServerOutOfMemory, AnswersTheLineWhoseAllocationFailedWithAnInternalErrorAndGoesOn) {
    Server server(ServerSettings{.name = "s", .version = "1", .instructions = ""});
    server.registerHandler("list", [](const JSON&) { return JSON(JSONObject{{"tools", JSONArray{"a", "b", "c"}}}); });
    server.registerHandler("echo", [](const JSON& params) { return params; });
    ASSERT_TRUE(server.answerLine(request("init", "initialize", R"({"protocolVersion":"2025-03-26"})")));

    std::string batch = "[";
    for (int i = 0; i < 8; ++i) {
        batch += (i > 0 ? "," : "") + request("b" + std::to_string(i), i % 2 == 0 ? "list" : "echo",
                                               R"({"a":)" + zeros(200) + "}");
    }
    batch += R"(,{"id":"bad","method":"list"},)" + request("none", "nothing_here") + "]";
    const std::string lines[] = {
        request("ping", "ping"),
        request("zeros", "list", R"({"a":)" + zeros(20000) + "}"),
        request("echoed", "echo", R"({"a":)" + zeros(2000) + R"(,"b":{"c":"text"}})"),
        request("method", std::string(20000, 'm')),
        request("objects", "echo", R"({"a":)" + emptyObjects(2000) + "}"),
        R"({"jsonrpc":"2.0","id":"refused","method":"echo","params":[1]})",
        R"({"jsonrpc":"2.0","id":"unread","method":"echo","params":{"a":1,"a":2}})",
        "not json",
        batch,
    };
    for (const std::string& line : lines) {
        const Outcome normal = answerFailing(server, line, 0);
        ASSERT_TRUE(normal.answer) << line.substr(0, 80);
        for (std::size_t failing = 1; failing <= normal.allocations; ++failing) {
            std::optional<Outcome> outcome;
            EXPECT_NO_THROW(outcome = answerFailing(server, line, failing)) << line.substr(0, 80) << " " << failing;
            if (!outcome) continue;
            // One allocation fails: the small internal error that replaces the answer still has memory.
            ASSERT_TRUE(outcome->answer) << line.substr(0, 80) << " " << failing;
            if (*outcome->answer != *normal.answer) {
                EXPECT_NE(errorCodes(JSON::parse(*outcome->answer)).find("-32603"), std::string::npos)
                    << line.substr(0, 80) << " " << failing << ": " << errorCodes(JSON::parse(*outcome->answer));
            }
            EXPECT_EQ(server.answerLine(request("after", "ping")), R"({"id":"after","jsonrpc":"2.0","result":{}})");
        }
    }
}

TEST(ServerOutOfMemory, AnswersEachMemberOfABatchUnderItsIdWhenTheBatchsAnswerHasNoMemory) {
    Server server(ServerSettings{.name = "s", .version = "1", .instructions = ""});
    // Allocations made by the time the first handler runs: the batch has been read.
    std::size_t readingAllocations = 0;
    server.registerHandler("echo", [&](const JSON& params) {
        if (readingAllocations == 0) readingAllocations = allocations;
        return params;
    });
    ASSERT_TRUE(server.answerLine(request("init", "initialize", R"({"protocolVersion":"2025-03-26"})")));
    // Results of some size, so that the answer grows by steps.
    const std::string batch = "[" + request("e1", "echo", R"({"a":)" + zeros(2000) + "}") + "," +
                              request("e2", "echo", R"({"a":)" + zeros(4000) + "}") + "," +
                              R"({"id":"bad","method":"echo"},{"jsonrpc":"2.0","method":"note"},)" +
                              request("none", "nothing_here") + "," +
                              request("e3", "echo", R"({"a":)" + zeros(8000) + "}") + "]";
    const JSON expectedIds = JSONArray{"e1", "e2", "bad", "none", "e3"};

    const Outcome normal = answerFailing(server, batch, 0);
    ASSERT_TRUE(normal.answer);
    const JSONArray normalMembers = *JSON::parse(*normal.answer).array();
    ASSERT_GT(readingAllocations, 0u);
    for (std::size_t failing = readingAllocations + 1; failing <= normal.allocations; ++failing) {
        const Outcome outcome = answerFailing(server, batch, failing);
        ASSERT_TRUE(outcome.answer) << failing;
        const JSON answer = JSON::parse(*outcome.answer);
        ASSERT_NE(answer.array(), nullptr) << failing << ": " << *outcome.answer;
        JSONArray ids;
        for (const JSON& member : *answer.array()) ids.push_back(member.object()->at("id"));
        EXPECT_EQ(JSON(ids), expectedIds) << failing;
        // Each member keeps its response, or is answered with an internal error.
        for (std::size_t i = 0; i < std::min(normalMembers.size(), answer.array()->size()); ++i) {
            const JSON& member = (*answer.array())[i];
            if (member != normalMembers[i]) {
                EXPECT_EQ(errorCodes(member), "-32603") << failing << " " << i;
            }
        }
    }
}

TEST(ServerOutOfMemory, KeepsTheAnswerOfABatchWithoutMemoryWithinItsLimit) {
    // A limit that makes the error for a full answer shorter than the one for no memory.
    Limits limits;
    limits.maxBatchAnswerBytes = 800;
    Server server(ServerSettings{.name = "s", .version = "1", .instructions = "", .limits = limits});
    server.registerHandler("echo", [](const JSON& params) { return params; });
    ASSERT_TRUE(server.answerLine(request("init", "initialize", R"({"protocolVersion":"2025-03-26"})")));
    // Batches whose errors take ever more of the limit, up to past it, as their ids grow.
    for (std::size_t idBytes = 1; idBytes <= 40; ++idBytes) {
        std::string batch = "[";
        for (char member = 'a'; member <= 'd'; ++member) {
            batch += (batch.size() > 1 ? "," : "") + request(std::string(idBytes, member), "echo");
        }
        batch += "]";
        const Outcome normal = answerFailing(server, batch, 0);
        ASSERT_TRUE(normal.answer);
        for (std::size_t failing = 1; failing <= normal.allocations; ++failing) {
            const Outcome outcome = answerFailing(server, batch, failing);
            ASSERT_TRUE(outcome.answer) << idBytes << " " << failing;
            EXPECT_LE(outcome.answer->size(), limits.maxBatchAnswerBytes) << idBytes << " " << failing;
        }
    }
}

}  // namespace
}  // namespace brelm::mcp
