// The JSON reader: whatever it accepts, the writer writes so that reading it
// back gives an equal value, and writing that again gives the same text, in
// every writer setting.

#include <array>
#include <string>

#include "FuzzCheck.hpp"
#include "brelm/JSON.hpp"

using brelm::JSON;
using brelm::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    JSON value;
    try {
        value = JSON::parse(brelm::fuzz::textOf(data, size));
    } catch (const brelm::JSONReadError&) {
        return 0;
    }
    constexpr std::array<brelm::JSONWriteOptions, 3> settings{{
        {.sortedKeys = false, .escapeSlashes = true},
        {.sortedKeys = true, .escapeSlashes = true},
        {.sortedKeys = true, .escapeSlashes = false},
    }};
    for (const brelm::JSONWriteOptions& options : settings) {
        // A value that was read holds only finite numbers, so writing it cannot fail.
        const std::string written = value.write(options);
        JSON reread;
        try {
            reread = JSON::parse(written);
        } catch (const brelm::JSONReadError&) {
            check(false, "the written text of an accepted value reads back");
        }
        check(reread == value, "the value read back equals the value read first");
        check(reread.write(options) == written, "writing the value read back gives the same text");
    }
    return 0;
}
