// The extension's handling of one input line, after "initialize": its MCP
// server with the extension's own tool handlers, on pipes, with no Brelm
// application to reach. Every answer is one JSON-RPC response that carries
// the message's id or null (a result always the id); a notification is never
// answered, and no single message is answered twice.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BrelmClaudeMCP.hpp"
#include "FuzzCheck.hpp"
#include "brelm/UniqueFd.hpp"
#include "mcp/StdioTransport.hpp"

namespace {

using namespace brelm;
using fuzz::check;

constexpr std::string_view initializeLine =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"fuzz","version":"1"}}})"
    "\n";

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Pipe makePipe() {
    int fds[2];
    check(::pipe2(fds, O_CLOEXEC) == 0, "a pipe can be made");
    // Room for every answer to one line, so that the server never waits for us to read.
    ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        check(written > 0, "the server's input takes the line");
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// The next line of `fd`, or everything left when `all`; lines split at line feeds.
std::vector<std::string> readLines(int fd, bool all) {
    std::string bytes;
    char buffer[4096];
    while (all || bytes.find('\n') == std::string::npos) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < bytes.size();) {
        const std::size_t end = bytes.find('\n', start);
        check(end != std::string::npos, "every answer ends with a line feed");
        lines.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The server's answers to `line`, sent after "initialize" has been answered.
std::vector<std::string> answersTo(const std::string& line) {
    Pipe input = makePipe(), output = makePipe();
    auto transport = std::make_shared<mcp::StdioTransport>(input.read.get(), output.write.get());
    // No private directory exists there, so every tool call fails at once as "not running".
    auto server = BrelmClaudeMCP::makeServer({.directory = [] { return std::filesystem::path("/nonexistent"); }});
    server->start(transport);
    writeAll(input.write.get(), initializeLine);
    check(readLines(output.read.get(), false).size() == 1, "initialize is answered alone");
    writeAll(input.write.get(), line + "\n");
    input.write.reset();
    server->waitUntilCompleted();
    server.reset();
    transport.reset();
    output.write.reset();
    return readLines(output.read.get(), true);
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
    check(echoes || (result == nullptr && id->isNull()), "an answer carries the message's id, or null for an error");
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
