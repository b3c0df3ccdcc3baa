#pragma once

// Standard error belongs to the operator: what went wrong, in detail, where
// the console's answers and standard output show only a failure's fixed
// message. Every text starts with "brelm-host: ".

#include <string_view>

#include "brelm/Protocol.hpp"

namespace brelm::host {

// Writes "brelm-host: <text>", ending with a line feed unless `text` has one.
void tellOperator(std::string_view text);

// Writes the detail that `error` carries, after `context` ("--enable: ")
// when given; nothing when it carries none.
void tellDetail(const BridgeError& error, std::string_view context = {});

}  // namespace brelm::host
