#include "mcp/PresetError.hpp"

namespace brelm::mcp {

namespace {

// An id that the rest of an encoded error cannot hold: the writer escapes every control character
// inside a string, so this byte marks the one place where encodeError writes the id.
constexpr std::string_view placeholderId = "\x01";

}  // namespace

PresetError::PresetError(const ProtocolError& error) {
    const std::string line = encodeError(placeholderId, error);
    const std::size_t idAt = line.find(placeholderId);
    beforeId_ = line.substr(0, idAt);
    afterId_ = line.substr(idAt + placeholderId.size());
}

std::string PresetError::under(std::string_view idText) const {
    std::string line;
    line.reserve(bytes(idText));
    appendTo(line, idText);
    return line;
}

void PresetError::appendTo(std::string& line, std::string_view idText) const {
    line.append(beforeId_).append(idText).append(afterId_);
}

}  // namespace brelm::mcp
