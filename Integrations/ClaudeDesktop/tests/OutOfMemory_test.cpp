// The server when allocations fail, at every point of handling a line in
// turn. Its own executable: it replaces the program's operator new with one
// that fails the chosen allocations of the calling thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <optional>
#include <string>

#include "mcp/MessageText.hpp"
#include "mcp/Server.hpp"
#include "support/FailingAllocation.hpp"

namespace brelm::mcp {
namespace {

namespace FailingAllocation = testing::FailingAllocation;

struct Outcome {
    std::optional<std::string> answer;
    std::size_t allocations;
};

// Answers `line`, `run` allocations in a row failing on the way from the `failing`-th on (none at 0).
Outcome answerFailing(Server& server, const std::string& line, std::size_t failing, std::size_t run = 1) {
    std::optional<std::string> answer = FailingAllocation::failing(failing, run, [&] { return server.answerLine(line); });
    return {std::move(answer), FailingAllocation::count()};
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

// The errors in a line's answer whose message or detail is left without words: a refusal always
// says what went wrong.
std::string wordlessErrors(const JSON& answer) {
    if (const JSONArray* members = answer.array()) {
        std::string errors;
        for (const JSON& member : *members) errors += wordlessErrors(member);
        return errors;
    }
    const auto error = answer.object()->find("error");
    if (error == answer.object()->end()) return "";
    const JSONObject& fields = *error->second.object();
    const std::string& message = *fields.at("message").string();
    const std::string& detail = *fields.at("data").object()->at("detail").string();
    return detail.empty() || message.ends_with(": ") ? answer.write() + " " : "";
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
        // One allocation fails, and then two in a row, so that what answers the first failure fails too.
        for (const std::size_t run : {1, 2}) {
            for (std::size_t failing = 1; failing <= normal.allocations; ++failing) {
                const std::string where = line.substr(0, 80) + " " + std::to_string(failing) + "+" + std::to_string(run);
                std::optional<Outcome> outcome;
                EXPECT_NO_THROW(outcome = answerFailing(server, line, failing, run)) << where;
                if (!outcome) continue;
                // One allocation fails: the small internal error that replaces the answer still has memory.
                if (run == 1) {
                    ASSERT_TRUE(outcome->answer) << where;
                }
                if (outcome->answer && *outcome->answer != *normal.answer) {
                    const JSON answer = JSON::parse(*outcome->answer);
                    EXPECT_NE(errorCodes(answer).find("-32603"), std::string::npos) << where << ": " << *outcome->answer;
                    EXPECT_EQ(wordlessErrors(answer), "") << where;
                }
                EXPECT_EQ(server.answerLine(request("after", "ping")), R"({"id":"after","jsonrpc":"2.0","result":{}})");
            }
        }
    }
}

TEST(ServerOutOfMemory, AnswersEachMemberOfABatchUnderItsIdOnceTheBatchIsSplit) {
    Server server(ServerSettings{.name = "s", .version = "1", .instructions = ""});
    // Allocations made by the time the first handler runs: the batch has been read.
    std::size_t readingAllocations = 0;
    server.registerHandler("echo", [&](const JSON& params) {
        if (readingAllocations == 0) readingAllocations = FailingAllocation::count();
        return params;
    });
    ASSERT_TRUE(server.answerLine(request("init", "initialize", R"({"protocolVersion":"2025-03-26"})")));
    // Results of some size, so that the answer grows by steps; members refused as they are read, whose
    // refusals take memory to write; a notification, which is not answered.
    const std::string batch = "[" + request("e1", "echo", R"({"a":)" + zeros(2000) + "}") + "," +
                              request("e2", "echo", R"({"a":)" + zeros(4000) + "}") + "," +
                              R"({"id":"bad","method":"echo"},{"jsonrpc":"2.0","method":"note"},)" +
                              R"({"jsonrpc":"2.0","id":"dup","method":"echo","params":{"a":1,"a":2}},)" +
                              request("none", "nothing_here") + "," +
                              request("e3", "echo", R"({"a":)" + zeros(8000) + "}") + "]";
    const JSONArray expectedIds{"e1", "e2", "bad", "dup", "none", "e3"};

    const Outcome normal = answerFailing(server, batch, 0);
    ASSERT_TRUE(normal.answer);
    const JSONArray normalMembers = *JSON::parse(*normal.answer).array();
    ASSERT_GT(readingAllocations, 0u);
    // Only while the batch is split into its members may running out end it in one error under id null.
    FailingAllocation::failing(0, 0, [&] { return MessageText::arrayElements(batch); });
    const std::size_t splitting = FailingAllocation::count();
    ASSERT_GT(splitting, 0u);

    // Each member keeps its response, or is answered with a worded internal error under its id. When
    // `lostMembers` may be, some are answered under id null: those that running out left without
    // even their id, a notification among them, since not even that can then be told.
    const auto checkMembers = [&](const JSON& answer, std::size_t lostMembers, const std::string& where) {
        ASSERT_NE(answer.array(), nullptr) << where << ": " << answer.write();
        std::size_t expected = 0;
        for (const JSON& member : *answer.array()) {
            const JSON& id = member.object()->at("id");
            if (lostMembers > 0 && id.isNull()) {
                --lostMembers;
                EXPECT_EQ(errorCodes(member), "-32603") << where;
                EXPECT_EQ(wordlessErrors(member), "") << where;
                // The lost one may be the expected member or one that is never answered.
                if (expected < expectedIds.size() && lostMembers == 0 &&
                    answer.array()->size() == expectedIds.size()) {
                    ++expected;
                }
                continue;
            }
            ASSERT_LT(expected, expectedIds.size()) << where << ": " << answer.write();
            EXPECT_EQ(id, expectedIds[expected]) << where << " " << expected;
            if (member != normalMembers[expected]) {
                EXPECT_EQ(errorCodes(member), "-32603") << where << " " << expected;
                EXPECT_EQ(wordlessErrors(member), "") << where << " " << expected;
            }
            ++expected;
        }
        EXPECT_EQ(expected, expectedIds.size()) << where << ": " << answer.write();
    };
    for (std::size_t failing = 1; failing <= normal.allocations; ++failing) {
        const Outcome outcome = answerFailing(server, batch, failing);
        ASSERT_TRUE(outcome.answer) << failing;
        const JSON answer = JSON::parse(*outcome.answer);
        if (failing <= splitting && answer.object() != nullptr) {
            EXPECT_EQ(answer.object()->at("id"), JSON()) << failing;
            EXPECT_EQ(errorCodes(answer), "-32603") << failing;
            continue;
        }
        checkMembers(answer, 0, std::to_string(failing));
    }
    // Two in a row while the members are read: what answers the first failure fails too.
    for (std::size_t failing = splitting + 1; failing <= readingAllocations; ++failing) {
        const Outcome outcome = answerFailing(server, batch, failing, 2);
        ASSERT_TRUE(outcome.answer) << failing << "+2";
        checkMembers(JSON::parse(*outcome.answer), 1, std::to_string(failing) + "+2");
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
