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

// A message's id as a value and as the message wrote it.
struct WrittenId {
    JSON value;
    std::string_view text;
};

// The id of a message's members when it has exactly one that reads as a request id.
std::optional<WrittenId> requestId(const std::vector<MessageText::Member>& members) {
    const MessageText::Member* id = onlyMember(members, "id");
    if (id == nullptr) return std::nullopt;
    std::optional<JSON> value = readable(id->value);
    if (!value || !isRequestId(*value)) return std::nullopt;
    return WrittenId{std::move(*value), id->value};
}

// A notification is never answered, not even to say that it cannot be read.
bool isNotification(const std::vector<MessageText::Member>& members) {
    const auto named = [&](std::string_view key) {
        return std::any_of(members.begin(), members.end(), [&](const auto& member) { return member.key == key; });
    };
    return !named("id") && named("method");
}

// An answer of the client's, which this server never answers in turn.
bool isClientResponse(const std::vector<MessageText::Member>& members) {
    const auto named = [&](std::string_view key) {
        return std::any_of(members.begin(), members.end(), [&](const auto& member) { return member.key == key; });
    };
    return !named("method") && (named("result") || named("error"));
}

// A message whose value the reader refused for `refusal`. Text that is not JSON is a parse error
// without an id; JSON text is an invalid request, under its id when it has one that reads so that
// the client can match the error to its request, and invalid params when the refusal lies there.
Incoming refusedMessage(std::string_view text, const std::string& refusal) {
    Incoming incoming;
    if (!MessageText::isJSONText(text)) {
        incoming.errorCode = ErrorCode::parseError;
        incoming.errorDetail = "Invalid JSON";
        return incoming;
    }
    incoming.errorDetail = "The message cannot be read: " + refusal;
    const auto members = MessageText::objectMembers(text);
    if (!members) return incoming;
    if (isNotification(*members)) {
        incoming.kind = Incoming::Kind::notification;
        return incoming;
    }
    std::optional<WrittenId> id = requestId(*members);
    if (!id) return incoming;
    incoming.id = std::move(id->value);
    incoming.idText = id->text;

    const MessageText::Member* params = onlyMember(*members, "params");
    if (params != nullptr && !readable(params->value)) {
        incoming.errorCode = ErrorCode::invalidParams;
        incoming.errorDetail = "params cannot be read: " + refusal;
    }
    return incoming;
}

}  // namespace

Incoming messageWithoutMemory(std::string_view text) noexcept {
    Incoming incoming;
    incoming.errorCode = ErrorCode::internalError;
    try {
        const auto members = MessageText::objectMembers(text);
        if (!members) return incoming;
        if (isNotification(*members)) {
            incoming.kind = Incoming::Kind::notification;
            return incoming;
        }
        std::optional<WrittenId> id = requestId(*members);
        if (id && isClientResponse(*members)) {
            incoming.kind = Incoming::Kind::response;
            return incoming;
        }
        if (id) {
            std::string idText(id->text);
            incoming.id = std::move(id->value);
            incoming.idText = std::move(idText);
        }
    } catch (const std::bad_alloc&) {
    }
    return incoming;
}

namespace {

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
    try {
        JSON message;
        try {
            message = JSON::parse(text);
        } catch (const JSONReadError& error) {
            return refusedMessage(text, withoutTag(error.what()));
        }
        Incoming incoming = classify(std::move(message));
        if (!incoming.id.isNull()) incoming.idText = writtenId(text, incoming.id);
        return incoming;
    } catch (const std::bad_alloc&) {
        return messageWithoutMemory(text);
    }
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
