#include "mcp/PresetError.hpp"

namespace brelm::mcp {

namespace {

// What encodeError writes after the id.
constexpr std::string_view afterId = ",\"jsonrpc\":\"2.0\"}";

}  // namespace

PresetError::PresetError(const ProtocolError& error) {
    std::string line = encodeError("", error);
    const std::size_t idAt = line.size() - afterId.size();
    beforeId_ = line.substr(0, idAt);
    afterId_ = line.substr(idAt);
}

std::string PresetError::under(std::string_view idText) const {
    std::string line;
    line.reserve(bytes(idText));
    return line.append(beforeId_).append(idText).append(afterId_);
}

}  // namespace brelm::mcp
