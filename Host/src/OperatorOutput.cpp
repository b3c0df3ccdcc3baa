#include "OperatorOutput.hpp"

#include <iostream>
#include <string>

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

}  // namespace brelm::host
