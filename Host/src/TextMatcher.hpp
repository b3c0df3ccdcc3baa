#pragma once

// The search's text matcher: case-insensitive literal matching under full
// Unicode case folding, with canonically equivalent spellings alike.

#include <string>
#include <string_view>

namespace brelm::host {

// The form in which texts are compared: composed, folded, composed again
// (folding can leave a sequence that composes differently).
std::string matchingForm(std::string_view text);

// Whether `query` occurs in `text`. Both are valid UTF-8, so a byte match
// always starts and ends on character boundaries.
bool textMatches(std::string_view text, std::string_view query);

}  // namespace brelm::host
