#include "mcp/JSONRPC.hpp"

namespace brelm::mcp {

namespace {

std::string wording(int code) {
    switch (code) {
        case ErrorCode::parseError: return "Parse error";
        case ErrorCode::invalidRequest: return "Invalid request";
        case ErrorCode::methodNotFound: return "Method not found";
        case ErrorCode::invalidParams: return "Invalid params";
        default: return "Internal error";
    }
}

bool isRequestId(const JSON& id) {
    return id.kind() == JSON::Kind::string || id.kind() == JSON::Kind::number;
}

}  // namespace

ProtocolError::ProtocolError(int code, std::string detail)
    : std::runtime_error(wording(code) + ": " + detail), code_(code), detail_(std::move(detail)) {}

JSON ProtocolError::toJSON() const {
    return JSONObject{{"code", code_}, {"message", std::string(what())}, {"data", JSONObject{{"detail", detail_}}}};
}

Incoming classify(const JSON& message) {
    Incoming incoming;
    const JSONObject* members = message.object();
    if (members == nullptr) {
        incoming.errorDetail = "A message must be a JSON object";
        return incoming;
    }
    const auto id = members->find("id");
    const bool hasId = id != members->end();
    if (hasId && isRequestId(id->second)) incoming.id = id->second;

    const auto version = members->find("jsonrpc");
    if (version == members->end() || version->second.string() == nullptr || *version->second.string() != "2.0") {
        incoming.errorDetail = "jsonrpc must be \"2.0\"";
        return incoming;
    }
    const auto method = members->find("method");
    if (method == members->end()) {
        if (members->contains("result") || members->contains("error")) incoming.kind = Incoming::Kind::response;
        else incoming.errorDetail = "A request needs a method";
        return incoming;
    }
    if (method->second.string() == nullptr) {
        incoming.errorDetail = "method must be a string";
        return incoming;
    }
    if (hasId && !isRequestId(id->second)) {
        incoming.errorDetail = "id must be a string or a number";
        return incoming;
    }
    incoming.method = *method->second.string();

    const auto params = members->find("params");
    if (params == members->end()) {
        incoming.params = JSONObject{};
    } else if (params->second.object() == nullptr) {
        // A notification is never answered, not even to say that its params are malformed.
        if (!hasId) {
            incoming.kind = Incoming::Kind::notification;
            return incoming;
        }
        incoming.errorCode = ErrorCode::invalidParams;
        incoming.errorDetail = "params must be an object";
        return incoming;
    } else {
        incoming.params = params->second;
    }
    incoming.kind = hasId ? Incoming::Kind::request : Incoming::Kind::notification;
    return incoming;
}

JSON resultResponse(const JSON& id, JSON result) {
    return JSONObject{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

JSON errorResponse(const JSON& id, const ProtocolError& error) {
    return JSONObject{{"jsonrpc", "2.0"}, {"id", id}, {"error", error.toJSON()}};
}

std::string encodeResponse(const JSON& response) {
    return response.write({.sortedKeys = true, .escapeSlashes = false});
}

}  // namespace brelm::mcp
