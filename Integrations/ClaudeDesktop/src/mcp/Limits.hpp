#pragma once

// How much the server takes in and holds at once, whatever a client sends.
// The defaults are what the extension runs with; tests pass smaller ones.
//
// Together they bound what client input can make the server hold: the line
// being read and parsed (its parsed value takes up to about 45 times the
// line's bytes while it is built), the parsed requests waiting or running
// (maxHeldRequestBytes, or one line alone past that), and one answer being
// built or written per worker, the tool-call workers and the one that
// answers what needs no host (maxBatchAnswerBytes, or one response alone
// past that). What building an answer costs besides its text, and what the
// allocator keeps back after freeing, come on top. The extension's process
// test holds its peak resident memory (VmHWM) under 128 MiB whatever the
// lines hold; the worst case measured was 82.6 MiB, four workers each holding
// a batch answer of 4 MiB behind an output nobody read, with the queue full,
// and a plain flood of requests stays near 42 MB.

#include <cstddef>

namespace brelm::mcp {

struct Limits {
    // The longest input line. The largest message the extension can use is a "tools/call" whose
    // arguments take 15,359 bytes written compactly; written with every character escaped
    // ("\u00e9"), it stays under 100 KiB. A longer line is answered as a parse error unread. The
    // server's transport must be built with the same value.
    std::size_t maxLineBytes = 256 * 1024;

    // Lines with tool calls handled at once. The host serves tool calls one at a time, so more
    // workers would only wait on its socket with a descriptor each. One more worker answers the
    // lines that need no host, so that they never wait behind tool calls.
    std::size_t workers = 4;

    // Lines read but not yet taken by a worker, in the order they came, in each of the two lanes
    // (tool calls, and what needs no host). While this many wait in one, the input is not read.
    std::size_t maxWaitingLines = 64;

    // What the parsed requests of lines read and not yet answered may hold, in bytes, while they
    // wait or run. The input is not read while a new line would pass it, unless nothing else is
    // held: a line larger than this is then taken on its own.
    std::size_t maxHeldRequestBytes = 16 * 1024 * 1024;

    // Messages in one batch; a longer batch is refused as a whole.
    std::size_t maxBatchMessages = 64;

    // The answer of one batch, in bytes. A response that would take it past this is replaced by
    // an internal error under the same id, and so is every later request of the batch, which is
    // then not handled.
    std::size_t maxBatchAnswerBytes = 4 * 1024 * 1024;
};

}  // namespace brelm::mcp
