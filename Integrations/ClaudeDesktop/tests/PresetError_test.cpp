/*
 * Checks that a PresetError, built once from a ProtocolError, gives exactly what encodeError gives
 * for each pair of id and error: as text, as a byte count, and appended to existing text. Each
 * error is tried under each id.
 */
#include "mcp/PresetError.hpp"

#include <gtest/gtest.h>

namespace brelm::mcp {
namespace {

TEST(PresetError, WritesTheBytesThatEncodeErrorWritesUnderEveryId) {
    const ProtocolError errors[] = {
        ProtocolError::internalError("There is no memory to answer the request"),
        ProtocolError::invalidRequest(""),
        // Text that looks like the id's place, and a control character, in the error itself.
        ProtocolError::invalidParams(R"(,"id":1,"jsonrpc":"2.0"} \u0001 )" + std::string(1, '\x01')),
    };
    // Ids are already JSON texts (null, numbers, escaped strings), down to two bytes and up to
    // 302.
    const std::string ids[] = {
        "null", "0", "-12.5e3", R"("")", R"("a \"quoted\" id")", '"' + std::string(300, 'i') + '"',
    };
    for (const ProtocolError& error : errors) {
        const PresetError preset(error);
        for (const std::string& id : ids) {
            const std::string expected = encodeError(id, error);
            EXPECT_EQ(preset.under(id), expected) << error.what() << " " << id;
            EXPECT_EQ(preset.bytes(id), expected.size()) << error.what() << " " << id;
            // The prefix shows appendTo keeps what the string already holds.
            std::string line = "[1,";
            preset.appendTo(line, id);
            EXPECT_EQ(line, "[1," + expected) << error.what() << " " << id;
        }
    }
}

}  // namespace
}  // namespace brelm::mcp
