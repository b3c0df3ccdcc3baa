#pragma once

// An error response written ahead of time for any id, cut from the line that
// encodeError writes around the id it holds: making it for a request
// takes one allocation the size of the id and the text, and knowing its size
// none, so that it stays at hand when memory runs out and when a batch's
// answer keeps room for it.

#include <cstddef>
#include <string>
#include <string_view>

#include "mcp/JSONRPC.hpp"

namespace brelm::mcp {

class PresetError {
public:
    explicit PresetError(const ProtocolError& error);

    // The size of the response under `idText`, in bytes.
    std::size_t bytes(std::string_view idText) const noexcept { return beforeId_.size() + idText.size() + afterId_.size(); }

    // The response under `idText`, as encodeError writes it. Throws std::bad_alloc.
    std::string under(std::string_view idText) const;

    // Appends that response to `line`, with no allocation when `line` has room for it. Throws
    // std::bad_alloc.
    void appendTo(std::string& line, std::string_view idText) const;

private:
    std::string beforeId_;
    std::string afterId_;
};

}  // namespace brelm::mcp
