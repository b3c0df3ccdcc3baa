#include "mcp/StdioTransport.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "support/Pipes.hpp"

namespace brelm::mcp {
namespace {

using testing::Pipe;

// Everything the transport reads from `input`, written by another thread so
// that input larger than a pipe's buffer cannot block the test.
std::vector<StdioTransport::Line> readAll(const std::string& input, std::size_t maxLineBytes) {
    Pipe in, out;
    StdioTransport transport(in.readEnd(), out.writeEnd(), maxLineBytes);
    std::thread writer([&] {
        in.write(input);
        in.closeWrite();
    });
    std::vector<StdioTransport::Line> lines;
    while (auto line = transport.readLine()) lines.push_back(*line);
    writer.join();
    return lines;
}

std::string describe(const std::vector<StdioTransport::Line>& lines) {
    std::string text;
    for (const auto& line : lines) text += (line.tooLong ? std::string("<too long>") : line.text) + "|";
    return text;
}

TEST(StdioTransport, SplitsLinesAndBoundsTheirLength) {
    const std::string big(200000, 'x');  // spans several reads
    const struct {
        std::string input;
        std::size_t limit;
        std::string expected;
    } cases[] = {
        {"a\nbc\n", 100, "a|bc|"},
        {"a\nlast without feed", 100, "a|last without feed|"},
        {"", 100, ""},
        {"\n\n", 100, "||"},
        {"12345678\n123456789\nok\n", 8, "12345678|<too long>|ok|"},
        {"123456789", 8, "<too long>|"},
        {big + "\nnext\n", 1000, "<too long>|next|"},
        {"a\n" + big, 1000, "a|<too long>|"},
        {big + "\n", big.size(), big + "|"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe(readAll(c.input, c.limit)), c.expected) << c.input.substr(0, 40) << " limit " << c.limit;
    }
}

TEST(StdioTransport, RefusesDescriptorsThatCannotCarryTheProtocol) {
    Pipe pipe;
    const int closed = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(closed);
    EXPECT_THROW(StdioTransport(closed, pipe.writeEnd()), TransportError);
    EXPECT_THROW(StdioTransport(pipe.readEnd(), closed), TransportError);
    EXPECT_THROW(StdioTransport(pipe.writeEnd(), pipe.writeEnd()), TransportError);  // input not readable
    EXPECT_THROW(StdioTransport(pipe.readEnd(), pipe.readEnd()), TransportError);    // output not writable
    EXPECT_NO_THROW(StdioTransport(pipe.readEnd(), pipe.writeEnd()));
}

TEST(StdioTransport, WritingFailsQuietlyOnceThePeerHasGone) {
    std::signal(SIGPIPE, SIG_IGN);
    Pipe in, out;
    StdioTransport transport(in.readEnd(), out.writeEnd());
    EXPECT_TRUE(transport.writeLine("{}"));
    out.closeRead();
    EXPECT_FALSE(transport.writeLine("{}"));
    EXPECT_FALSE(transport.writeLine("{}"));
}

}  // namespace
}  // namespace brelm::mcp
