// The server when the Unicode library cannot allocate, at every point of
// handling a line in turn. Its own executable: it gives ICU allocation
// functions that fail on demand, which ICU takes only before its first use.

#include <gtest/gtest.h>
#include <unicode/uclean.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "brelm/Text.hpp"
#include "mcp/Server.hpp"

namespace {

// ICU's allocations on this thread so far, and the first of them that fails (none at 0): once
// memory has run out, every later allocation fails too.
thread_local std::size_t allocations = 0;
thread_local std::size_t firstFailing = 0;

bool mayAllocate() { return ++allocations < firstFailing || firstFailing == 0; }

void* allocate(const void*, std::size_t bytes) { return mayAllocate() ? std::malloc(bytes) : nullptr; }
void* reallocate(const void*, void* block, std::size_t bytes) {
    return mayAllocate() ? std::realloc(block, bytes) : nullptr;
}
void release(const void*, void* block) { std::free(block); }

}  // namespace

// ICU keeps what it had made when one of its allocations fails partway through loading its data;
// LeakSanitizer, when it runs, is told so for this executable alone.
extern "C" const char* __lsan_default_suppressions() { return "leak:libicuuc.so\n"; }

namespace {

const bool allocatorGiven = [] {
    UErrorCode status = U_ZERO_ERROR;
    u_setMemoryFunctions(nullptr, allocate, reallocate, release, &status);
    return U_SUCCESS(status);
}();

}  // namespace

namespace brelm::mcp {
namespace {

struct Outcome {
    std::optional<std::string> answer;
    std::size_t allocations;
};

// Answers `line`, ICU's allocations failing from the `failing`-th on (none at 0).
Outcome answerFailing(Server& server, const std::string& line, std::size_t failing) {
    allocations = 0;
    firstFailing = failing;
    std::optional<std::string> answer = server.answerLine(line);
    firstFailing = 0;
    return {std::move(answer), allocations};
}

std::string request(const std::string& id, const std::string& method, const std::string& params) {
    return R"({"jsonrpc":"2.0","id":")" + id + R"(","method":")" + method + R"(","params":)" + params + "}";
}

// The small internal error under `id` that answers a request there is no memory for.
std::string outOfMemory(const std::string& id) {
    return encodeError(JSON(id).write(), ProtocolError::internalError("There is no memory to answer the request"));
}

// "e" and a combining acute accent, `count` times: a text that composes to another.
std::string decomposed(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "e\xCC\x81";
    return text;
}

// A letter with `count` pairs of marks out of their canonical order: one long stretch that
// composing reorders in a buffer of ICU's own.
std::string unorderedMarks(int count) {
    std::string text = "e";
    for (int i = 0; i < count; ++i) text += "\xCC\x81\xCC\x96";  // acute above, grave below
    return text;
}

TEST(ServerWithoutTextMemory, AnswersTheLineICUCouldNotAllocateForWithAnInternalErrorAndGoesOn) {
    ASSERT_TRUE(allocatorGiven);
    Server server(ServerSettings{.name = "s", .version = "1", .instructions = ""});
    server.registerHandler("echo", [](const JSON& params) { return params; });
    server.registerHandler("count", [](const JSON& params) {
        return JSON(static_cast<double>(text::graphemeCount(*params.object()->at("text").string())));
    });
    ASSERT_TRUE(server.answerLine(request("init", "initialize", "{}")));

    const std::string key = unorderedMarks(50);
    const struct {
        std::string id;
        std::string line;
    } lines[] = {
        // The reader's duplicate-key check composes keys beyond ASCII; the writer's does again.
        {"keys", request("keys", "echo", R"({")" + key + R"(":1,"a)" + key + R"(":{")" + key + R"(":2}})")},
        // A handler that measures text.
        {"text", request("text", "count", R"({"text":"x)" + decomposed(300) + "\U0001F469\u200D\U0001F4BB" + R"("})")},
    };
    for (const auto& [id, line] : lines) {
        const Outcome normal = answerFailing(server, line, 0);
        ASSERT_TRUE(normal.answer) << id;
        ASSERT_GT(normal.allocations, 0U) << id;
        for (std::size_t failing = 1; failing <= normal.allocations; ++failing) {
            const Outcome outcome = answerFailing(server, line, failing);
            // The server's own allocations succeed, so the line is answered; what ICU could not do is
            // answered as running out of memory, as any request that runs out is, and not as a failure
            // of the handler or of the reader.
            ASSERT_TRUE(outcome.answer) << id << " " << failing;
            if (*outcome.answer != *normal.answer) {
                EXPECT_EQ(*outcome.answer, outOfMemory(id)) << id << " " << failing;
            }
            // Once ICU may allocate again, the same line is answered as before.
            EXPECT_EQ(answerFailing(server, line, 0).answer, normal.answer) << id << " " << failing;
        }
    }
}

}  // namespace
}  // namespace brelm::mcp
