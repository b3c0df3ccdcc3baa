#include "mcp/Tools.hpp"

#include <utility>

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

JSON ToolResult::toJSON() const& { return ToolResult(*this).toJSON(); }

// Built member by member: an initializer list would copy what it holds.
JSON ToolResult::toJSON() && {
    JSONObject item{{"type", "text"}};
    item.emplace("text", std::move(text));
    JSONArray content;
    content.emplace_back(std::move(item));
    JSONObject result{{"isError", isError}};
    result.emplace("content", std::move(content));
    if (structuredContent) result.emplace("structuredContent", std::move(*structuredContent));
    return result;
}

namespace {

// The "name" member of `params` and its "arguments" member (null when absent or null), as
// `Params` (JSON or const JSON) lets them be used. Throws ProtocolError as fromJSON documents.
template <class Params>
auto callMembers(Params& params) {
    auto* members = params.object();
    if (members == nullptr) throw ProtocolError::invalidParams("params must be an object");

    const auto name = members->find("name");
    if (name == members->end() || name->second.string() == nullptr) {
        throw ProtocolError::invalidParams("name must be a string");
    }
    const auto arguments = members->find("arguments");
    decltype(&arguments->second) given = nullptr;
    if (arguments != members->end() && !arguments->second.isNull()) {
        if (arguments->second.object() == nullptr) throw ProtocolError::invalidParams("arguments must be an object");
        given = &arguments->second;
    }
    return std::pair{name->second.string(), given};
}

}  // namespace

CallToolParams CallToolParams::fromJSON(JSON params) {
    const auto [name, arguments] = callMembers(params);
    CallToolParams call{*name, std::nullopt};
    if (arguments != nullptr) call.arguments = std::move(*arguments);
    return call;
}

CallToolParams::View CallToolParams::view(const JSON& params) {
    const auto [name, arguments] = callMembers(params);
    return View{*name, arguments};
}

}  // namespace brelm::mcp
