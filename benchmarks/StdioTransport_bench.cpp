// Reading the extension's input: StdioTransport::readLine over a pipe that
// another thread fills with 16 MiB of lines of one length, from blank lines to
// lines near the read step. The time is the whole input, written and read;
// bytes per second count the input's bytes.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <thread>

#include "mcp/Limits.hpp"
#include "mcp/StdioTransport.hpp"

namespace brelm::mcp {
namespace {

constexpr std::size_t inputBytes = 16 * 1024 * 1024;

// Lines of `lineBytes` bytes and their line feeds, filling `inputBytes`.
std::string input(std::size_t lineBytes) {
    std::string line(lineBytes, 'x');
    line.push_back('\n');
    std::string text;
    text.reserve(inputBytes + line.size());
    while (text.size() + line.size() <= inputBytes) text += line;
    return text;
}

void writeAll(int fd, const std::string& bytes) {
    for (std::size_t written = 0; written < bytes.size();) {
        const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) throw std::runtime_error("cannot write to the pipe");
        written += static_cast<std::size_t>(count);
    }
}

void ReadLines(benchmark::State& state) {
    const std::string text = input(static_cast<std::size_t>(state.range(0)));
    std::size_t lines = 0;
    for (auto _ : state) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            state.SkipWithError("no pipe");
            return;
        }
        {
            StdioTransport transport(in[0], out[1], Limits{}.maxLineBytes);
            std::thread writer([&] {
                writeAll(in[1], text);
                ::close(in[1]);
            });
            lines = 0;
            while (transport.readLine()) ++lines;
            writer.join();
        }
        ::close(in[0]);
        ::close(out[0]);
        ::close(out[1]);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(ReadLines)->Arg(0)->Arg(100)->Arg(4096)->Arg(60000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace brelm::mcp
