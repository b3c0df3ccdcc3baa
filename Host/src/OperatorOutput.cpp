#include "OperatorOutput.hpp"

#include <iostream>
#include <string>

namespace brelm::host {

namespace {

// `text` with its control bytes as \xNN, so that it cannot end the line or
// move the terminal's cursor; the rest, UTF-8 included, as it is.
std::string withoutControlBytes(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            result += "\\x";
            result += hex[byte >> 4];
            result += hex[byte & 0xf];
        } else {
            result += c;
        }
    }
    return result;
}

}  // namespace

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
    std::string line = withoutControlBytes(method) + ": " + std::string(rawValue(failure));
    if (!detail.empty()) line += ": " + withoutControlBytes(detail);
    tellOperator(line);
}

}  // namespace brelm::host
