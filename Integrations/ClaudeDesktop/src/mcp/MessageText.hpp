#pragma once

// The outline of a message line as written: an object's members or an
// array's elements, each value as its exact text. It keeps what the value
// reader gives up: an id's digits beyond a double's precision, and the id of
// a message that is JSON text but whose content the reader refuses (a lone
// surrogate escape, a duplicate key, a number out of range, deep nesting).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::mcp::MessageText {

struct Member {
    std::optional<std::string> key;  // decoded; nothing when the key itself cannot be read
    std::string_view value;          // the value's text, without the white space around it
};

// Whether `text` is well-formed JSON text (RFC 8259, UTF-8): one value with
// white space around it, after a byte order mark if it starts with one. What
// only a value can break is not judged.
bool isJSONText(std::string_view text);

// The members of `text` when it is one JSON object in well-formed JSON text.
// Nothing otherwise.
std::optional<std::vector<Member>> objectMembers(std::string_view text);

// The elements of `text` when it is one JSON array in well-formed JSON text.
// Nothing otherwise. Throws std::bad_alloc when there is no memory to list
// them (a batch of many short elements holds a list many times the line's
// size): that is no fault of the text, and the caller answers it as such.
std::optional<std::vector<std::string_view>> arrayElements(std::string_view text);

// Whether `text`, white space aside, starts as an array.
bool looksLikeArray(std::string_view text);

}  // namespace brelm::mcp::MessageText
