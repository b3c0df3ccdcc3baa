#include "OperatorOutput.hpp"

#include <iostream>
#include <string>

#include "brelm/Text.hpp"

namespace brelm::host {

void tellOperator(std::string_view text) {
    std::string line = "brelm-host: ";
    line += text;
    if (line.back() != '\n') line += '\n';
    // One write, so that the lines of two texts never mix.
    std::cerr << line << std::flush;
}

void tellDetail(const BridgeError& error, std::string_view context) {
    if (error.detail().empty()) return;
    tellOperator(std::string(context) + std::string(error.detail()));
}

void tellRequestFailure(std::string_view method, BridgeFailure failure, std::string_view detail) {
    std::string line = text::oneLine(method) + ": " + std::string(rawValue(failure));
    if (!detail.empty()) line += ": " + text::oneLine(detail);
    tellOperator(line);
}

}  // namespace brelm::host
