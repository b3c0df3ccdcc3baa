// The extension's handling of one input line, after "initialize" under the
// revision that has batches: its MCP server with the extension's own tool
// handlers, without a transport, with no Brelm application to reach. Every
// answer is JSON-RPC that carries the message's id or null (a result always
// the id; a message that is JSON text but that the reader refuses may be
// refused under the id its text shows); text that is not JSON is answered
// without an id, and JSON text is never answered as a parse error, however
// deep it nests or whatever keys it repeats; a notification is never
// answered; a batch that reads as a whole gets one response per request, in
// its order and under its ids.

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BrelmClaudeMCP.hpp"
#include "FuzzCheck.hpp"
#include "mcp/Limits.hpp"

namespace {

using namespace brelm;
using fuzz::check;

constexpr std::string_view initializeLine =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
    R"("capabilities":{},"clientInfo":{"name":"fuzz","version":"1"}}})";

// The server's answer to `line`, handled after "initialize" has been answered.
std::optional<std::string> answerTo(const std::string& line) {
    // No private directory exists there, so every tool call fails at once as "not running".
    auto server = BrelmClaudeMCP::makeServer({.directory = [] { return std::filesystem::path("/nonexistent"); }});
    check(server->answerLine(initializeLine).has_value(), "initialize is answered");
    return server->answerLine(line);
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

bool saysVersion2(const JSON& message) {
    const JSON* version = member(message, "jsonrpc");
    return version != nullptr && version->string() != nullptr && *version->string() == "2.0";
}

bool isNotification(const JSON& message) {
    const JSON* method = member(message, "method");
    return saysVersion2(message) && method != nullptr && method->string() != nullptr &&
           member(message, "id") == nullptr;
}

bool isClientResponse(const JSON& message) {
    return saysVersion2(message) && member(message, "method") == nullptr &&
           (member(message, "result") != nullptr || member(message, "error") != nullptr);
}

// What JSON text must be, whatever else: UTF-8, and no control character but white space.
bool couldBeJSONText(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r' && c != ' ') return false;
    }
    return fuzz::isValidUTF8(text);
}

void checkShape(const JSON& response) {
    check(response.object() != nullptr, "a response is a JSON object");
    check(saysVersion2(response), "a response says jsonrpc 2.0");
    const JSON* result = member(response, "result");
    const JSON* error = member(response, "error");
    check((result == nullptr) != (error == nullptr), "a response holds a result or an error");
    if (error != nullptr) {
        const JSON* code = member(*error, "code");
        const JSON* wording = member(*error, "message");
        check(code != nullptr && code->number() && *code->number() == static_cast<int>(*code->number()),
              "an error has an integer code");
        check(wording != nullptr && wording->string() != nullptr, "an error has a message");
    }
    check(member(response, "id") != nullptr, "a response has an id");
}

// The response to a line that is not a batch.
void checkSingle(const JSON& response, const std::optional<JSON>& message) {
    const JSON& id = *member(response, "id");
    const bool isError = member(response, "error") != nullptr;
    const JSON* sentId = message ? member(*message, "id") : nullptr;
    const bool echoes = isIdKind(sentId) && id == *sentId;
    // A message the value reader refuses is still answered under its id when its text shows one.
    const bool refusedUnderItsId = !message && isError && isIdKind(&id);
    check(echoes || refusedUnderItsId || (isError && id.isNull()),
          "an answer carries the message's id, or null for an error");
}

// Whether an independent lexer takes `text` as JSON text. It is stricter than the grammar (it
// refuses lone surrogate escapes and numbers past a double's range) but has no depth limit and
// lets keys repeat; it takes a NUL byte for the end of its input.
bool lexerAcceptsJSONText(std::string_view text) {
    return text.find('\0') == std::string_view::npos && nlohmann::json::accept(text);
}

int errorCode(const JSON& response) {
    const JSON* error = member(response, "error");
    const JSON* code = error != nullptr ? member(*error, "code") : nullptr;
    return code != nullptr && code->number() ? static_cast<int>(*code->number()) : 0;
}

bool isErrorWithoutId(const JSON& response, int code) {
    const JSON* error = member(response, "error");
    return response.object() != nullptr && member(response, "id")->isNull() && error != nullptr &&
           *member(*error, "code") == JSON(code);
}

// The answer to a batch that reads as a whole, against the batch itself: a response for each
// message that is neither a notification nor a client's response, in the batch's order, under that
// message's id (null when it has none that an answer can carry).
void checkBatch(const JSONArray& messages, const std::optional<JSON>& answer) {
    if (messages.empty() || messages.size() > mcp::Limits{}.maxBatchMessages) {
        check(answer && isErrorWithoutId(*answer, -32600), "an empty or overlong batch is refused whole");
        return;
    }
    std::vector<const JSON*> answered;
    for (const JSON& message : messages) {
        if (!isNotification(message) && !isClientResponse(message)) answered.push_back(&message);
    }
    if (answered.empty()) {
        check(!answer, "a batch of notifications and client responses is not answered");
        return;
    }
    const JSONArray* responses = answer ? answer->array() : nullptr;
    check(responses != nullptr && responses->size() == answered.size(),
          "a batch gets one response for each message but notifications and client responses");
    for (std::size_t i = 0; i < answered.size(); ++i) {
        const JSON* sentId = member(*answered[i], "id");
        const JSON expectedId = isIdKind(sentId) ? *sentId : JSON(nullptr);
        check(*member((*responses)[i], "id") == expectedId, "a batch's responses follow its messages and their ids");
    }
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
    const std::optional<std::string> answerText = answerTo(line);
    const std::optional<JSON> message = parsed(line);
    const std::optional<JSON> answer = answerText ? parsed(*answerText) : std::nullopt;
    check(!answerText || answer, "an answer is JSON");

    if (message && message->array() != nullptr) {
        checkBatch(*message->array(), answer);
    } else if (message && isNotification(*message)) {
        check(!answer, "a notification is not answered");
    }
    if (!answer) return 0;

    const JSONArray* batch = answer->array();
    const std::vector<JSON> responses = batch != nullptr ? *batch : std::vector<JSON>{*answer};
    bool anyId = false;
    const bool isJSONText = lexerAcceptsJSONText(line);
    for (const JSON& response : responses) {
        checkShape(response);
        anyId = anyId || !member(response, "id")->isNull();
        check(!isJSONText || errorCode(response) != -32700, "JSON text is never answered as a parse error");
    }
    if (batch == nullptr) checkSingle(*answer, message);
    if (!message) check(!anyId || couldBeJSONText(line), "text that is not JSON is answered without an id");
    return 0;
}
