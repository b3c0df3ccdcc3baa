// A tool call when one allocation fails, at every point on its way in turn:
// reading the line, checking the arguments, forwarding them, parsing the
// host's reply and making the result. Its own executable: it replaces the
// program's operator new with one that fails the chosen allocation of the
// calling thread, so the host it talks to allocates as usual.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "BrelmClaudeMCP.hpp"
#include "support/FailingAllocation.hpp"
#include "support/ScriptedHost.hpp"

namespace brelm {
namespace {

namespace FailingAllocation = testing::FailingAllocation;

// An answer that takes many allocations to parse and to write: strings past any inline buffer.
JSON manyStrings(int count) {
    JSONArray evidence;
    for (int i = 0; i < count; ++i) {
        evidence.push_back(JSONObject{{"id", "recording-" + std::to_string(i) + "-of-the-quarterly-review"},
                                      {"title", "Quarterly review, part " + std::to_string(i)},
                                      {"numbers", JSONArray{i, i + 1, i + 2}}});
    }
    return JSONObject{{"evidence", std::move(evidence)}, {"coverage", JSONObject{{"complete", true}}}};
}

TEST(ToolCallWithoutMemory, IsAnsweredWithTheInternalErrorUnderItsIdNeverAsAnUnreachableHost) {
    testing::ScriptedHost host;
    host.answer(BridgeReply::withResult(manyStrings(20)));
    const std::unique_ptr<mcp::Server> server = BrelmClaudeMCP::makeServer(host.bridge());
    ASSERT_TRUE(server->answerLine(R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{}})"));
    // Arguments whose text is made to measure them.
    const std::string line =
        R"({"jsonrpc":"2.0","id":"call","method":"tools/call","params":{"name":"get_item","arguments":)"
        R"({"id":"recording-7-of-the-quarterly-review"}}})";
    const std::string outOfMemory = R"({"error":{"code":-32603,"data":{"detail":"There is no memory to answer the )"
                                    R"(request"},"message":"Internal error: There is no memory to answer the )"
                                    R"(request"},"id":"call","jsonrpc":"2.0"})";
    std::string nullIdOutOfMemory = outOfMemory;
    nullIdOutOfMemory.replace(nullIdOutOfMemory.find(R"("call")"), 6, "null");

    const std::optional<std::string> normal = FailingAllocation::failing(0, 0, [&] { return server->answerLine(line); });
    ASSERT_TRUE(normal);
    ASSERT_NE(normal->find(R"("isError":false)"), std::string::npos) << *normal;
    const std::size_t allocations = FailingAllocation::count();
    ASSERT_GT(allocations, 100U);
    for (std::size_t failing = 1; failing <= allocations; ++failing) {
        const std::optional<std::string> answer =
            FailingAllocation::failing(failing, 1, [&] { return server->answerLine(line); });
        // One allocation fails: the small internal error has memory.
        ASSERT_TRUE(answer) << failing;
        // The first allocation makes room for the line's message before its id is read.
        const std::string expected = failing == 1 ? nullIdOutOfMemory : outOfMemory;
        if (*answer != *normal) {
            EXPECT_EQ(*answer, expected) << failing;
        }
    }
}

}  // namespace
}  // namespace brelm
