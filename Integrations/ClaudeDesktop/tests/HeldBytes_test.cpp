#include "mcp/HeldBytes.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <string>

namespace brelm::mcp {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool allocatorIsTheSystems = false;
#else
constexpr bool allocatorIsTheSystems = true;
#endif

// Bytes that the allocator has handed out and not taken back.
std::size_t allocatedBytes() {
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

}  // namespace
}  // namespace brelm::mcp
