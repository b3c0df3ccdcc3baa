// The extension's handling of one input line, after "initialize": its MCP
// server with the extension's own tool handlers, without a transport, with no Brelm
// application to reach. Every answer is one JSON-RPC response that carries
// the message's id or null (a result always the id; a message the reader
// refuses may be refused under the id its text shows); a notification is never
// answered, and no single message is answered twice.

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BrelmClaudeMCP.hpp"
#include "FuzzCheck.hpp"

namespace {

using namespace brelm;
using fuzz::check;

constexpr std::string_view initializeLine =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"fuzz","version":"1"}}})";

// The server's answers to `line`, handled after "initialize" has been answered.
std::vector<std::string> answersTo(const std::string& line) {
    // No private directory exists there, so every tool call fails at once as "not running".
    auto server = BrelmClaudeMCP::makeServer({.directory = [] { return std::filesystem::path("/nonexistent"); }});
    check(server->answerLine(initializeLine).has_value(), "initialize is answered");
    std::vector<std::string> answers;
    if (std::optional<std::string> answer = server->answerLine(line)) answers.push_back(std::move(*answer));
    return answers;
}

std::optional<JSON> parsed(std::string_view text) {
    try {
        return JSON::parse(text);
    } catch (const JSONReadError&) {
        return std::nullopt;
    }
}

const JSON* member(const JSON& value, std::string_view key) {
    const JSONObject* members = value.object();
    if (members == nullptr) return nullptr;
    const auto found = members->find(key);
    return found == members->end() ? nullptr : &found->second;
}

bool isIdKind(const JSON* id) {
    return id != nullptr && (id->string() != nullptr || id->number().has_value());
}

bool isNotification(const JSON& message) {
    const JSON* version = member(message, "jsonrpc");
    const JSON* method = member(message, "method");
    return version != nullptr && version->string() != nullptr && *version->string() == "2.0" &&
           method != nullptr && method->string() != nullptr && member(message, "id") == nullptr;
}

void checkResponse(const std::string& text, const std::optional<JSON>& message) {
    const std::optional<JSON> response = parsed(text);
    check(response && response->object() != nullptr, "an answer is a JSON object");
    const JSON* version = member(*response, "jsonrpc");
    check(version != nullptr && version->string() != nullptr && *version->string() == "2.0",
          "an answer says jsonrpc 2.0");
    const JSON* result = member(*response, "result");
    const JSON* error = member(*response, "error");
    check((result == nullptr) != (error == nullptr), "an answer holds a result or an error");
    if (error != nullptr) {
        const JSON* code = member(*error, "code");
        const JSON* wording = member(*error, "message");
        check(code != nullptr && code->number() && *code->number() == static_cast<int>(*code->number()),
              "an error has an integer code");
        check(wording != nullptr && wording->string() != nullptr, "an error has a message");
    }
    const JSON* id = member(*response, "id");
    check(id != nullptr, "an answer has an id");
    const JSON* sentId = message ? member(*message, "id") : nullptr;
    const bool echoes = isIdKind(sentId) && *id == *sentId;
    // A message the value reader refuses is still answered under its id when its text shows one.
    const bool refusedUnderItsId = !message && result == nullptr && isIdKind(id);
    check(echoes || refusedUnderItsId || (result == nullptr && id->isNull()),
          "an answer carries the message's id, or null for an error");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // As the extension itself does: a closed output fails a write rather than ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string line(fuzz::textOf(data, size));
    for (char& c : line) {
        if (c == '\n') c = ' ';
    }
    const std::vector<std::string> answers = answersTo(line);
    const std::optional<JSON> message = parsed(line);
    if (!message || message->array() == nullptr) {
        check(answers.size() <= 1, "one message is answered at most once");
    }
    if (message && isNotification(*message)) check(answers.empty(), "a notification is not answered");
    for (const std::string& answer : answers) checkResponse(answer, message);
    return 0;
}
