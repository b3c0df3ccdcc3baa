#include "mcp/JSONRPC.hpp"

#include <algorithm>
#include <new>
#include <optional>

#include "mcp/MessageText.hpp"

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

constexpr JSONWriteOptions responseOptions{.sortedKeys = true, .escapeSlashes = false};

const MessageText::Member* onlyMember(const std::vector<MessageText::Member>& members, std::string_view key) {
    const auto named = [&](const MessageText::Member& member) { return member.key == key; };
    const auto found = std::find_if(members.begin(), members.end(), named);
    if (found == members.end() || std::count_if(members.begin(), members.end(), named) > 1) return nullptr;
    return &*found;
}

std::optional<JSON> readable(std::string_view text) {
    try {
        return JSON::parse(text);
    } catch (const JSONReadError&) {
        return std::nullopt;
    }
}

// The reader's reason without the bracketed tag that some of its reasons start with.
std::string withoutTag(std::string_view reason) {
    if (reason.starts_with('[') && reason.find("] ") != std::string_view::npos) {
        reason.remove_prefix(reason.find("] ") + 2);
    }
    return std::string(reason);
}

// A message whose value the reader did not give: `refusal` is the reader's reason, or nothing when
// there was no memory for the value. Text that is not JSON is a parse error without an id; in
// well-formed text the id, when it has one that reads, lets the client match the error to its
// request.
Incoming unreadMessage(std::string_view text, const std::optional<std::string>& refusal) {
    Incoming incoming;
    incoming.errorCode = ErrorCode::parseError;
    incoming.errorDetail = "Invalid JSON";
    const auto members = MessageText::objectMembers(text);
    if (!members) return incoming;
    const auto named = [&](std::string_view key) {
        return std::any_of(members->begin(), members->end(), [&](const auto& member) { return member.key == key; });
    };
    // A notification is never answered, not even to say that it cannot be read.
    if (!named("id") && named("method")) {
        incoming.kind = Incoming::Kind::notification;
        return incoming;
    }
    const MessageText::Member* id = onlyMember(*members, "id");
    const std::optional<JSON> idValue = id != nullptr ? readable(id->value) : std::nullopt;
    if (!idValue || !isRequestId(*idValue)) return incoming;

    incoming.id = *idValue;
    incoming.idText = id->value;
    if (!refusal) {
        // The client sent nothing wrong: answered as a handler that runs out of memory is.
        incoming.errorCode = ErrorCode::internalError;
        incoming.errorDetail = "There is no memory to read the message";
        return incoming;
    }
    const MessageText::Member* params = onlyMember(*members, "params");
    const bool paramsRefused = params != nullptr && !readable(params->value);
    incoming.errorCode = paramsRefused ? ErrorCode::invalidParams : ErrorCode::invalidRequest;
    incoming.errorDetail = (paramsRefused ? "params cannot be read: " : "The message cannot be read: ") + *refusal;
    return incoming;
}

// The id's text as the message wrote it, for a message that read as a whole.
std::string writtenId(std::string_view text, const JSON& id) {
    const auto members = MessageText::objectMembers(text);
    const MessageText::Member* member = members ? onlyMember(*members, "id") : nullptr;
    return member != nullptr ? std::string(member->value) : id.write(responseOptions);
}

// Sorts a message that read as a whole; its params are moved out, not copied.
Incoming classify(JSON message) {
    Incoming incoming;
    JSONObject* members = message.object();
    if (members == nullptr) {
        incoming.errorDetail = "A message must be a JSON object";
        return incoming;
    }
    const auto id = members->find("id");
    const bool hasId = id != members->end();
    if (hasId && isRequestId(id->second)) {
        incoming.id = id->second;
        incoming.idText = incoming.id.write(responseOptions);
    }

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
        incoming.params = std::move(params->second);
    }
    incoming.kind = hasId ? Incoming::Kind::request : Incoming::Kind::notification;
    return incoming;
}

}  // namespace

ProtocolError::ProtocolError(int code, std::string detail)
    : std::runtime_error(wording(code) + ": " + detail), code_(code), detail_(std::move(detail)) {}

JSON ProtocolError::toJSON() const {
    return JSONObject{{"code", code_}, {"message", std::string(what())}, {"data", JSONObject{{"detail", detail_}}}};
}

Incoming readMessage(std::string_view text) {
    JSON message;
    try {
        message = JSON::parse(text);
    } catch (const JSONReadError& error) {
        return unreadMessage(text, withoutTag(error.what()));
    } catch (const std::bad_alloc&) {
        return unreadMessage(text, std::nullopt);
    }
    Incoming incoming = classify(std::move(message));
    if (!incoming.id.isNull()) incoming.idText = writtenId(text, incoming.id);
    return incoming;
}

// Keys in sorted order: "error", "id", "jsonrpc", "result".
std::string encodeResult(std::string_view idText, const JSON& result) {
    std::string line = "{\"id\":";
    line.append(idText).append(",\"jsonrpc\":\"2.0\",\"result\":");
    result.writeTo(line, responseOptions);
    return line.append("}");
}

std::string encodeError(std::string_view idText, const ProtocolError& error) {
    std::string line = "{\"error\":";
    error.toJSON().writeTo(line, responseOptions);
    return line.append(",\"id\":").append(idText).append(",\"jsonrpc\":\"2.0\"}");
}

}  // namespace brelm::mcp
