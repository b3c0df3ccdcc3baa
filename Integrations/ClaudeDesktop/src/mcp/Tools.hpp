#pragma once

// The MCP tool types: a tool definition, the text content item, a tool
// result, and the parameters of "tools/call".

#include <optional>
#include <string>
#include <vector>

#include "brelm/JSON.hpp"

namespace brelm::mcp {

struct ToolAnnotations {
    bool readOnlyHint = false;
    bool destructiveHint = true;
    bool idempotentHint = false;
    bool openWorldHint = true;

    JSON toJSON() const;
};

struct Tool {
    std::string name;
    std::string description;
    JSON inputSchema;  // a JSON Schema object
    ToolAnnotations annotations;

    JSON toJSON() const;
};

// A result with one text item; the structured content is left out when absent.
struct ToolResult {
    std::string text;
    std::optional<JSON> structuredContent;
    bool isError = false;

    JSON toJSON() const&;
    // Moves the text and the structured content, which may be large, rather than copying them.
    JSON toJSON() &&;
};

struct CallToolParams {
    std::string name;
    std::optional<JSON> arguments;  // an object when present

    // Throws ProtocolError (invalid params) when "name" is no string or
    // "arguments" no object; a null "arguments" reads as absent. The
    // arguments are moved out of `params`, not copied.
    static CallToolParams fromJSON(JSON params);

    // The same reading without taking anything from `params`: the name, and the arguments
    // (null when absent or null). Throws as fromJSON does.
    struct View {
        const std::string& name;
        const JSON* arguments;
    };
    static View view(const JSON& params);
};

}  // namespace brelm::mcp
