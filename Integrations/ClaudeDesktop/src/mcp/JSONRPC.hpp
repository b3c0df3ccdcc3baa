#pragma once

// JSON-RPC 2.0 as MCP speaks it over stdio: the kinds of incoming message,
// protocol errors and the two response shapes.

#include <stdexcept>
#include <string>
#include <string_view>

#include "brelm/JSON.hpp"

namespace brelm::mcp {

namespace ErrorCode {
inline constexpr int parseError = -32700;
inline constexpr int invalidRequest = -32600;
inline constexpr int methodNotFound = -32601;
inline constexpr int invalidParams = -32602;
inline constexpr int internalError = -32603;
}  // namespace ErrorCode

// An error answered as a JSON-RPC error response. Its message is the code's
// wording, a colon, a blank and the detail; the detail travels again as
// "detail" inside "data".
class ProtocolError : public std::runtime_error {
public:
    ProtocolError(int code, std::string detail);

    static ProtocolError parseError(std::string detail) { return {ErrorCode::parseError, std::move(detail)}; }
    static ProtocolError invalidRequest(std::string detail) { return {ErrorCode::invalidRequest, std::move(detail)}; }
    static ProtocolError methodNotFound(std::string detail) { return {ErrorCode::methodNotFound, std::move(detail)}; }
    static ProtocolError invalidParams(std::string detail) { return {ErrorCode::invalidParams, std::move(detail)}; }
    static ProtocolError internalError(std::string detail) { return {ErrorCode::internalError, std::move(detail)}; }

    int code() const noexcept { return code_; }
    const std::string& detail() const noexcept { return detail_; }
    // {"code", "message", "data": {"detail"}}
    JSON toJSON() const;

private:
    int code_;
    std::string detail_;
};

// One parsed line, sorted into what the server does with it.
struct Incoming {
    enum class Kind {
        request,       // answered
        notification,  // never answered
        response,      // an answer from the client; this server asks nothing, so it is dropped
        invalid,       // answered with `error`
    };
    Kind kind = Kind::invalid;
    JSON id;              // a request's id as received (string or number); null otherwise
    std::string idText = "null";  // that id as the message wrote it, to be echoed exactly
    std::string method;
    JSON params;          // always an object; an absent "params" reads as {}
    int errorCode = ErrorCode::invalidRequest;  // for `invalid`
    std::string errorDetail;                    // for `invalid`: what is wrong with the message, but
                                                // for a message there was no memory to read
};

// Reads and classifies one message as written; throws nothing. Text that is
// not JSON is a parse error without an id. JSON text that is no valid request
// is an invalid request, under its id when that can be read, also when it
// holds what the value reader refuses (a lone surrogate escape, a duplicate
// key, a number out of range, nesting too deep): invalid params when the
// refusal lies in "params". A message there is no memory to read is as
// messageWithoutMemory tells it. A notification (a method, no id) is left
// unanswered. A byte order mark before the text is passed over.
Incoming readMessage(std::string_view text);

// What can be told of a message without reading it whole, for want of memory:
// a notification or an answer of the client's, which are never answered, or
// else an internal error without detail, under the message's id when that can
// still be found. Its words are the server's own: they must not need the
// memory that was missing.
Incoming messageWithoutMemory(std::string_view text) noexcept;

// Response lines, compact, with sorted keys and slashes left unescaped; the
// id is written exactly as `idText` gives it. encodeResult throws
// JSONWriteError when `result` cannot be written.
std::string encodeResult(std::string_view idText, const JSON& result);
std::string encodeError(std::string_view idText, const ProtocolError& error);

}  // namespace brelm::mcp
