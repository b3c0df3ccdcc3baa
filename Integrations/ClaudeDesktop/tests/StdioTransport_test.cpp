/*
 * Tests the line transport over real pipes: how input is split into lines and over-long lines are
 * flagged, which descriptors the constructor refuses, how writes behave once the reader is gone,
 * waiting on non-blocking descriptors, and a failed write ending a blocked read. Each test builds
 * its own Pipe pairs, so the transport reads from one pipe's read end and writes to the other's
 * write end.
 */
#include "mcp/StdioTransport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <thread>
#include <unistd.h>

#include "Waiting.hpp"
#include "mcp/Limits.hpp"
#include "support/Pipes.hpp"

namespace brelm::mcp {
namespace {

using testing::Pipe;

// The default limit, used by the tests that do not exercise line length.
constexpr std::size_t lineLimit = Limits{}.maxLineBytes;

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
    // A flagged line shows as the marker, and each line ends with "|", so lines "a" and "bc" give
    // "a|bc|", an empty line gives "|" and no lines give "".
    for (const auto& line : lines) text += (line.tooLong ? std::string("<too long>") : line.text) + "|";
    return text;
}

std::string repeated(const std::string& text, std::size_t times) {
    std::string whole;
    for (std::size_t i = 0; i < times; ++i) whole += text;
    return whole;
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
        // Many short lines in one read: each is measured on its own, also the last without a feed.
        {repeated("abcdefg\n", 40000) + "1234567", 8, repeated("abcdefg|", 40000) + "1234567|"},
        {repeated("abcdefg\n", 40000) + "123456789", 8, repeated("abcdefg|", 40000) + "<too long>|"},
        {std::string(300000, '\n') + "x", 8, repeated("|", 300000) + "x|"},
    };
    // The limit is inclusive: with limit 8, "12345678" is kept and "123456789" is flagged, and a
    // final line without a newline is still returned.
    for (const auto& c : cases) {
        EXPECT_EQ(describe(readAll(c.input, c.limit)), c.expected) << c.input.substr(0, 40) << " limit " << c.limit;
    }
}

TEST(StdioTransport, RefusesDescriptorsThatCannotCarryTheProtocol) {
    Pipe pipe;
    // Opening and then closing leaves a descriptor number that is no longer open, so the
    // constructor has to detect it.
    const int closed = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(closed);
    EXPECT_THROW(StdioTransport(closed, pipe.writeEnd(), lineLimit), TransportError);
    EXPECT_THROW(StdioTransport(pipe.readEnd(), closed, lineLimit), TransportError);
    EXPECT_THROW(StdioTransport(pipe.writeEnd(), pipe.writeEnd(), lineLimit), TransportError);  // input not readable
    EXPECT_THROW(StdioTransport(pipe.readEnd(), pipe.readEnd(), lineLimit), TransportError);    // output not writable
    EXPECT_NO_THROW(StdioTransport(pipe.readEnd(), pipe.writeEnd(), lineLimit));
}

TEST(StdioTransport, WritingFailsQuietlyOnceThePeerHasGone) {
    // With SIGPIPE ignored, a write to a pipe without a reader fails with an error instead of
    // ending the test process.
    std::signal(SIGPIPE, SIG_IGN);
    Pipe in, out;
    StdioTransport transport(in.readEnd(), out.writeEnd(), lineLimit);
    EXPECT_TRUE(transport.writeLine("{}"));
    out.closeRead();
    // A write after the reader closed returns false, and a second one does too.
    EXPECT_FALSE(transport.writeLine("{}"));
    EXPECT_FALSE(transport.writeLine("{}"));
}

// Adds O_NONBLOCK while keeping the descriptor's other status flags.
void setNonBlocking(int fd) { ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0); }

TEST(StdioTransport, WaitsOnNonBlockingDescriptorsAsOnBlockingOnes) {
    Pipe in, out;
    setNonBlocking(in.readEnd());
    setNonBlocking(out.writeEnd());
    StdioTransport transport(in.readEnd(), out.writeEnd(), lineLimit);

    // Input that comes later is waited for, not taken for the end.
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        in.write("late\n");
    });
    // A non-blocking read finds nothing for 50 ms, so readLine must wait rather than treat that as
    // end of input.
    const auto line = transport.readLine();
    writer.join();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text, "late");

    // A line many times the pipe's buffer goes out whole to a reader that starts late.
    const std::string big(1 << 20, 'x');
    std::string received;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        char buffer[65536];
        // Stops once the 1 MiB line and its newline have arrived, or early on end or error.
        while (received.size() < big.size() + 1) {
            const ssize_t count = ::read(out.readEnd(), buffer, sizeof buffer);
            if (count <= 0) break;
            received.append(buffer, static_cast<std::size_t>(count));
        }
    });
    // The full pipe makes the non-blocking write stall until the reader starts, so writeLine must
    // wait and send the rest.
    EXPECT_TRUE(transport.writeLine(big));
    reader.join();
    EXPECT_EQ(received, big + "\n");
}

TEST(StdioTransport, AFailedOutputEndsTheInputOfAWaitingReader) {
    std::signal(SIGPIPE, SIG_IGN);
    Pipe in, out;
    StdioTransport transport(in.readEnd(), out.writeEnd(), lineLimit);
    // readLine runs on its own thread and blocks on the empty input pipe.
    auto reading = std::async(std::launch::async, [&] { return transport.readLine(); });
    out.closeRead();
    EXPECT_FALSE(transport.writeLine("{}"));
    const bool ended = reading.wait_for(testing::patience) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the reader still waits for input";
    in.closeWrite();  // lets a reader that still waits go
    // Closing the input's write end guarantees get returns even if the reader was not released.
    EXPECT_FALSE(reading.get());
}

}  // namespace
}  // namespace brelm::mcp
