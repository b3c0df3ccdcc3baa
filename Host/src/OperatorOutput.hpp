#pragma once

// Standard error belongs to the operator: what went wrong, in detail, where
// the console's answers and standard output show only a failure's fixed
// message. Every text starts with "brelm-host: ", and every line the host
// writes there goes through tellOperator, which keeps it one line whatever
// the paths, ids and details in it hold.

#include <string_view>

#include "brelm/Protocol.hpp"

namespace brelm::host {

// Writes "brelm-host: <line>" with its control characters shown as \xNN
// (text::oneLine), then each line of `listing`, the host's own text such as
// the commands or the usage, shown the same way; all in one write.
void tellOperator(std::string_view line, std::string_view listing = {});

// Writes the detail that `error` carries, after `context` ("--enable: ")
// when given; nothing when it carries none.
void tellDetail(const BridgeError& error, std::string_view context = {});

// Writes why a client's request failed: "get_item: readError: <detail>", or
// without ": <detail>" when it is empty.
void tellRequestFailure(std::string_view method, BridgeFailure failure, std::string_view detail);

}  // namespace brelm::host
