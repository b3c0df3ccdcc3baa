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
// allocator keeps back after freeing, come on top: a tool call holds the
// host's reply (at most 256 KiB) once as a parsed value while its result is
// made, up to about 28 times the reply's bytes for a reply of small numbers.
// The extension's process test holds its peak resident memory (VmHWM) under
// 112 MiB whatever the lines hold; the worst case measured was 95.0 MiB, four
// workers each building a batch answer of nearly 4 MiB behind an output
// nobody read from replies that take nearly all the room a reply or a result
// has (130,000 and 60,000 small numbers), with the queue full. Four batch
// answers of 4 MiB with the queue full measured 82.6 MiB, and a plain flood
// of requests stays near 42 MB.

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
