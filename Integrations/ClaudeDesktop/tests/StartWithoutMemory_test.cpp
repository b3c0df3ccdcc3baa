// brelm-claude's start when one of its allocations fails, each in turn: it
// starts and serves as always, or says that it could not start and exits with
// its status. It never ends by a signal, and a start that went on serves
// every later request as a start with memory to spare does.

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <system_error>

#include "BrelmClaudeMCP.hpp"
#include "TestSupport.hpp"
#include "support/ChildProcess.hpp"

namespace brelm {
namespace {

using testing::ChildProcess;

// What a client sends first: the answers to keys beyond ASCII need the Unicode data, those that
// compose to the same key are refused as a duplicate.
const std::string session =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})" "\n"
    R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"\u00e9":1,"e\u0301":2}})" "\n"
    R"({"jsonrpc":"2.0","id":3,"method":"ping","params":{"caf\u00e9":{"\u00fc":[]}}})" "\n";

struct Outcome {
    std::string output;
    std::string errors;
    int status;
};

// `program` through `session`, with the environment's BRELM_FAILING_ALLOCATION set to `failing`.
Outcome run(const char* program, std::size_t failing) {
    const testing::TempDir home;
    ChildProcess::Options options;
    options.environment = {{"HOME", home.path().string()},
                           {"XDG_DATA_HOME", std::nullopt},
                           {"BRELM_FAILING_ALLOCATION", std::to_string(failing)}};
    ChildProcess extension(program, options);
    try {
        extension.write(session);
    } catch (const std::system_error&) {
        // An extension that could not start has closed its input.
    }
    extension.closeInput();
    Outcome result;
    result.output = extension.readRestOfOutput();
    result.errors = extension.readAllErrors();
    result.status = extension.wait();
    return result;
}

TEST(ExtensionStartWithoutMemory, ServesAsAlwaysOrSaysItCouldNotStart) {
    std::signal(SIGPIPE, SIG_IGN);  // an extension that could not start reads nothing more
    const Outcome normal = run(BRELM_CLAUDE_PATH, 0);
    ASSERT_EQ(normal.status, 0);
    ASSERT_EQ(normal.errors, "");
    ASSERT_NE(normal.output.find(R"("code":-32602)"), std::string::npos) << normal.output;

    constexpr int allTried = 3;  // the failing allocation never came
    std::size_t failing = 1;
    for (;; ++failing) {
        ASSERT_LT(failing, 5000U) << "the start never ends";
        const Outcome started = run(BRELM_CLAUDE_FAILING_START_PATH, failing);
        if (started.status == allTried) break;
        if (started.status == 1) {
            EXPECT_EQ(started.errors, BrelmClaudeMCP::startFailureLine) << failing;
            EXPECT_EQ(started.output, "") << failing;
        } else {
            EXPECT_EQ(started.status, 0) << failing << ": " << started.errors;  // -1: ended by a signal
            EXPECT_EQ(started.errors, "") << failing;
            EXPECT_EQ(started.output, normal.output) << failing;
        }
    }
    // The Unicode data, the server and its threads were all tried.
    EXPECT_GT(failing, 40U);
}

}  // namespace
}  // namespace brelm
