#pragma once

// The extension: publishes the read-only tools over MCP on descriptors 0 and 1
// and forwards every tool call as one bridge request to the Brelm application.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "brelm/JSON.hpp"
#include "brelm/PrivateFiles.hpp"
#include "brelm/UnixBridge.hpp"
#include "mcp/Limits.hpp"
#include "mcp/Server.hpp"

namespace brelm::BrelmClaudeMCP {

inline constexpr std::string_view serverName = "brelm-claude";
inline constexpr std::string_view serverVersion = "0.3.5";
extern const std::string_view instructions;

// Sizes of a tool call, in bytes of compact JSON text; a text of exactly the
// limit passes.
inline constexpr std::size_t maxArgumentBytes = 15359;
inline constexpr std::size_t maxAnswerBytes = 262144;
inline constexpr std::size_t maxResultBytes = 262015;

inline constexpr std::string_view startFailureLine = "Brelm Claude extension could not start.\n";

// Where a tool call sends its bridge request; tests give their own.
struct BridgeSettings {
    std::function<std::filesystem::path()> directory = PrivateFiles::defaultDirectory;
    ClientTiming timing{};
};

// The MCP server with the extension's identity, both tool handlers and
// `limits`, which its transport must be built with too.
std::unique_ptr<mcp::Server> makeServer(BridgeSettings bridge = {}, mcp::Limits limits = {});

// "tools/list": the whole catalogue in one page; any cursor is ignored.
JSON listToolsHandler(JSON params);

// "tools/call": a tool result, a failure as a result marked as an error, or
// mcp::ProtocolError (invalid params) for a tool name outside the catalogue.
JSON callToolHandler(JSON params, const BridgeSettings& bridge = {});
// Whether a "tools/call" with `params` goes to the host: every call that
// callToolHandler refuses (a tool outside the catalogue, params it cannot
// read, arguments past maxArgumentBytes) is answered without it, and so
// without waiting on it.
bool callReachesHost(const JSON& params);

// The host's answer as the text of a tool result: compact, keys sorted,
// slashes escaped. Throws BridgeError(responseTooLarge) past maxAnswerBytes.
std::string answerText(const JSON& answer);
// The success result of `answer`, with the answer as structured content when
// it is an object; throws BridgeError(responseTooLarge) when the whole result
// would pass maxResultBytes.
JSON successResult(JSON answer);

// Start-up, serving and shutdown; returns the process's exit status.
int main();

}  // namespace brelm::BrelmClaudeMCP
