/*
 * Checks heldBytes, the modelled memory a parsed JSON value or a string holds, against glibc's
 * mallinfo2 counters. Each case reads the allocated bytes, builds values that stay alive, reads
 * them again and expects the model to match the difference within 5%. Both tests are skipped under
 * AddressSanitizer or ThreadSanitizer.
 */
#include "mcp/HeldBytes.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <string>
#include <vector>

namespace brelm::mcp {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers bring their own allocator, so mallinfo2 does not count what their allocations
// take.
constexpr bool allocatorIsTheSystems = false;
#else
constexpr bool allocatorIsTheSystems = true;
#endif

// Bytes that the allocator has handed out and not taken back.
std::size_t allocatedBytes() {
    // uordblks counts bytes in ordinary blocks in use and hblkhd bytes in mmapped blocks, so the
    // 300000-byte texts are counted too.
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

std::string repeated(const std::string& element, int count) {
    std::string text = "[";
    for (int i = 0; i < count; ++i) text += (i > 0 ? "," : "") + element;
    return text + "]";
}

TEST(HeldBytes, MatchesWhatTheAllocatorGaveAParsedValue) {
    if (!allocatorIsTheSystems) GTEST_SKIP() << "the sanitizers' allocator keeps no such count";
    std::string manyKeys = "{";
    for (int i = 0; i < 5000; ++i) manyKeys += (i > 0 ? ",\"key" : "\"key") + std::to_string(i) + "\":true";
    manyKeys += "}";
    const struct {
        std::string name;
        std::string text;
    } cases[] = {
        {"small numbers", repeated("0", 100000)},
        {"short strings", repeated(R"("abc")", 20000)},
        {"long strings", repeated('"' + std::string(100, 'x') + '"', 5000)},
        {"an object of many members", manyKeys},
        {"nested arrays and empty objects", repeated(R"([[1,2],{},[[]]])", 20000)},
    };
    for (const auto& c : cases) {
        const std::size_t before = allocatedBytes();
        const JSON value = JSON::parse(c.text);
        const auto measured = static_cast<double>(allocatedBytes() - before);
        EXPECT_NEAR(static_cast<double>(heldBytes(value)), measured, 0.05 * measured) << c.name;
    }
}

TEST(HeldBytes, MatchesWhatTheAllocatorGaveTexts) {
    if (!allocatorIsTheSystems) GTEST_SKIP() << "the sanitizers' allocator keeps no such count";
    // Many texts of each length, so that small blocks count as much as large ones.
    for (const std::size_t length : {std::size_t{5}, std::size_t{15}, std::size_t{16}, std::size_t{100},
                                     std::size_t{5000}, std::size_t{300000}}) {
        // Lengths 15 and 16 fall on either side of libstdc++'s inline string buffer; short lengths
        // are repeated 10000 times so per-block overhead shows, and 20 suffice for long ones.
        const std::size_t count = length < 1000 ? 10000 : 20;
        std::vector<std::string> texts;
        // Reserving first makes the vector's own buffer part of `before`, so only the strings'
        // blocks are measured.
        texts.reserve(count);
        const std::size_t before = allocatedBytes();
        for (std::size_t i = 0; i < count; ++i) texts.emplace_back(length, 'x');
        const auto measured = static_cast<double>(allocatedBytes() - before);
        const auto modelled = static_cast<double>(count * heldBytes(texts.front()));
        EXPECT_NEAR(modelled, measured, 0.05 * measured + 64) << length;
    }
}

}  // namespace
}  // namespace brelm::mcp
