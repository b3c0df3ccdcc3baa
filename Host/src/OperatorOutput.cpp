/*
 * Formats the host's messages for standard error. Every line passes through text::oneLine, and the
 * first line also gets the program's prefix. tellDetail and tellRequestFailure each build a single
 * line and pass it to tellOperator.
 */
#include "OperatorOutput.hpp"

#include <iostream>
#include <string>

#include "brelm/Text.hpp"

namespace brelm::host {

void tellOperator(std::string_view line, std::string_view listing) {
    std::string text = "brelm-host: " + text::oneLine(line) + "\n";
    while (!listing.empty()) {
        // A listing without a trailing newline still yields its last line: find gives npos, which
        // is clamped to the size. For "a\nb" the lines are "a" and "b".
        const std::size_t end = std::min(listing.find('\n'), listing.size());
        text += text::oneLine(listing.substr(0, end)) + "\n";
        // end + 1 also drops the newline. The clamp lets a final line without one empty the view
        // and end the loop.
        listing.remove_prefix(std::min(end + 1, listing.size()));
    }
    // One write, so that the lines of two texts never mix.
    std::cerr << text << std::flush;
}

void tellDetail(const BridgeError& error, std::string_view context) {
    if (error.detail().empty()) return;
    tellOperator(std::string(context) + std::string(error.detail()));
}

void tellRequestFailure(std::string_view method, BridgeFailure failure, std::string_view detail) {
    std::string line = std::string(method) + ": " + std::string(rawValue(failure));
    if (!detail.empty()) line += ": " + std::string(detail);
    tellOperator(line);
}

}  // namespace brelm::host
