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

// Writes why a client's request failed, as one line whatever the texts hold:
// "get_item: readError: <detail>", or without ": <detail>" when it is empty.
void tellRequestFailure(std::string_view method, BridgeFailure failure, std::string_view detail);

}  // namespace brelm::host
