// The built brelm-claude as a host starts it: HOME in a fresh folder, no host
// application serving.

#include <gtest/gtest.h>

#include <map>

#include "TestSupport.hpp"
#include "brelm/JSON.hpp"
#include "support/ChildProcess.hpp"

namespace brelm {
namespace {

using testing::ChildProcess;

ChildProcess::Options isolated(const testing::TempDir& home) {
    ChildProcess::Options options;
    options.environment = {{"HOME", home.path().string()}, {"XDG_DATA_HOME", std::nullopt}};
    return options;
}

std::string request(const JSON& id, const std::string& method, JSON params = JSONObject{}) {
    return JSON(JSONObject{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}).write() +
           "\n";
}

// Responses by id (ids are texts in these tests).
std::map<std::string, JSON> responsesById(const std::string& output) {
    std::map<std::string, JSON> responses;
    std::size_t start = 0;
    for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
        const JSON response = JSON::parse(output.substr(start, end - start));
        const JSON& id = response.object()->at("id");
        responses.emplace(id.isNull() ? "null" : *id.string(), response);
    }
    EXPECT_EQ(start, output.size()) << "output ends inside a line";
    return responses;
}

JSON field(const JSON& value, std::initializer_list<const char*> path) {
    JSON current = value;
    for (const char* key : path) {
        JSON member = current.object()->at(key);  // copied out first: `current` owns it
        current = std::move(member);
    }
    return current;
}

TEST(ExtensionProcess, ServesAHostSessionAndExitsCleanlyWhenInputEnds) {
    testing::TempDir home;
    ChildProcess extension(BRELM_CLAUDE_PATH, isolated(home));

    extension.write(request("early", "tools/list") + request("ping", "ping") +
                    request("init", "initialize", JSONObject{{"protocolVersion", "2025-03-26"}}));
    std::map<std::string, JSON> first;
    while (first.size() < 3) {
        const auto line = extension.readLine();
        ASSERT_TRUE(line);
        const JSON response = JSON::parse(*line);
        first.emplace(*response.object()->at("id").string(), response);
    }
    EXPECT_EQ(field(first["early"], {"error", "data", "detail"}), JSON("Server is not initialized"));
    EXPECT_EQ(field(first["early"], {"error", "code"}), JSON(-32600));
    EXPECT_EQ(field(first["ping"], {"result"}), JSON(JSONObject{}));
    EXPECT_EQ(field(first["init"], {"result", "protocolVersion"}), JSON("2025-03-26"));
    EXPECT_EQ(field(first["init"], {"result", "serverInfo"}),
              JSON(JSONObject{{"name", "brelm-claude"}, {"version", "0.3.5"}}));
    EXPECT_EQ(field(first["init"], {"result", "capabilities"}), JSON(JSONObject{{"tools", JSONObject{}}}));

    // Everything after this is written at once and the input closed straight away:
    // all of it must still be answered.
    extension.write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n" +
                    request("list", "tools/list", JSONObject{{"cursor", "x"}}) +
                    request("call", "tools/call", JSONObject{{"name", "list_items"}, {"arguments", JSONObject{}}}) +
                    request("unknown", "tools/call", JSONObject{{"name", "LIST_ITEMS"}}) +
                    request("nothing", "resources/list") + "{not json\n");
    extension.closeInput();

    std::map<std::string, JSON> rest = responsesById(extension.readRestOfOutput());
    EXPECT_EQ(extension.wait(), 0);
    EXPECT_EQ(extension.readAllErrors(), "");
    ASSERT_EQ(rest.size(), 5u);
    EXPECT_EQ(field(rest["list"], {"result", "tools"}).array()->size(), 4u);
    EXPECT_FALSE(field(rest["list"], {"result"}).object()->contains("nextCursor"));
    // No host serves: the connection is off.
    EXPECT_EQ(field(rest["call"], {"result", "isError"}), JSON(true));
    EXPECT_EQ(field(rest["call"], {"result", "content"}).array()->at(0).object()->at("text"),
              JSON("Enable the Claude Desktop connection in Brelm and choose allowed content."));
    EXPECT_EQ(field(rest["unknown"], {"error"}),
              JSON(JSONObject{{"code", -32602},
                              {"message", "Invalid params: Unknown read-only tool."},
                              {"data", JSONObject{{"detail", "Unknown read-only tool."}}}}));
    EXPECT_EQ(field(rest["nothing"], {"error", "code"}), JSON(-32601));
    EXPECT_EQ(field(rest["null"], {"error", "code"}), JSON(-32700));
}

TEST(ExtensionProcess, ReportsAStartFailureOnStandardErrorOnly) {
    for (const bool stdinClosed : {false, true}) {
        testing::TempDir home;
        ChildProcess::Options options = isolated(home);
        options.closeStdin = stdinClosed;
        options.closeStdout = !stdinClosed;
        ChildProcess extension(BRELM_CLAUDE_PATH, options);
        EXPECT_EQ(extension.readAllErrors(), "Brelm Claude extension could not start.\n") << stdinClosed;
        EXPECT_EQ(extension.readRestOfOutput(), "") << stdinClosed;
        EXPECT_EQ(extension.wait(), 1) << stdinClosed;
    }
}

TEST(ExtensionProcess, OutlivesAHostThatStopsReadingItsOutput) {
    testing::TempDir home;
    ChildProcess extension(BRELM_CLAUDE_PATH, isolated(home));
    extension.write(request("init", "initialize"));
    ASSERT_TRUE(extension.readLine());
    extension.closeOutput();
    extension.write(request("a", "ping") + request("b", "tools/list"));
    extension.closeInput();
    EXPECT_EQ(extension.wait(), 0);  // not ended by SIGPIPE
    EXPECT_EQ(extension.readAllErrors(), "");
}

}  // namespace
}  // namespace brelm
