#include "mcp/Tools.hpp"

#include "mcp/JSONRPC.hpp"

namespace brelm::mcp {

JSON ToolAnnotations::toJSON() const {
    return JSONObject{
        {"readOnlyHint", readOnlyHint},
        {"destructiveHint", destructiveHint},
        {"idempotentHint", idempotentHint},
        {"openWorldHint", openWorldHint},
    };
}

JSON Tool::toJSON() const {
    return JSONObject{
        {"name", name},
        {"description", description},
        {"inputSchema", inputSchema},
        {"annotations", annotations.toJSON()},
    };
}

JSON ToolResult::toJSON() const {
    JSONObject result{
        {"content", JSONArray{JSONObject{{"type", "text"}, {"text", text}}}},
        {"isError", isError},
    };
    if (structuredContent) result.emplace("structuredContent", *structuredContent);
    return result;
}

CallToolParams CallToolParams::fromJSON(JSON params) {
    JSONObject* members = params.object();
    if (members == nullptr) throw ProtocolError::invalidParams("params must be an object");

    const auto name = members->find("name");
    if (name == members->end() || name->second.string() == nullptr) {
        throw ProtocolError::invalidParams("name must be a string");
    }
    CallToolParams call{*name->second.string(), std::nullopt};

    const auto arguments = members->find("arguments");
    if (arguments != members->end() && !arguments->second.isNull()) {
        if (arguments->second.object() == nullptr) throw ProtocolError::invalidParams("arguments must be an object");
        call.arguments = std::move(arguments->second);
    }
    return call;
}

}  // namespace brelm::mcp
