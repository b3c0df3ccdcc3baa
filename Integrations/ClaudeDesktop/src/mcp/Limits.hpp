#pragma once

// How much the server takes in and holds at once, whatever a client sends.
// The defaults are what the extension runs with; tests pass smaller ones.
// Everything that client input makes the server hold comes out of one budget,
// maxHeldBytes() below, which the server enforces; the process's own memory,
// the transport's buffer of one line, and what the allocator keeps back after
// freeing come on top.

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

    // The room for lines, in bytes, that the budget keeps beside the room for answers: what the
    // parsed requests of lines read and not yet answered may hold while they wait or run, with the
    // line being parsed, while every tool-call worker makes an answer.
    std::size_t maxHeldRequestBytes = 16 * 1024 * 1024;

    // Messages in one batch; a longer batch is refused as a whole.
    std::size_t maxBatchMessages = 64;

    // The answer of one batch, in bytes. A response that would take it past this is replaced by
    // an internal error under the same id, and so is every later request of the batch, which is
    // then not handled.
    std::size_t maxBatchAnswerBytes = 4 * 1024 * 1024;

    // What handling one request may hold beside the answer it goes into: its result and response
    // text, and what its handler holds while it makes the result. A tool call holds the host's
    // reply (at most 256 KiB) as text and as a parsed value (see parsingBytes), its text again in
    // the result, and the result written out to check its size: about 12 MiB at most.
    std::size_t maxHandlingBytes = 12 * 1024 * 1024;
};

// What parsing a text of `bytes` may hold while its value is built: the text, and up to 45 times
// its bytes for the value. A text of small numbers ("0,0,...") is the costliest: each number of two
// bytes is a value of 56 in an array that grows by doubling, and so holds the old array and the new
// one together while it grows.
constexpr std::size_t parsingBytes(std::size_t bytes) { return 46 * bytes; }

// What one worker may hold while it answers a line: a batch's answer at its limit, and the handling
// of the request it answers. An answer reserves this much, or less when it cannot reach it, before
// it starts (see MemoryBudget).
constexpr std::size_t maxAnsweringBytes(const Limits& limits) {
    return limits.maxBatchAnswerBytes + limits.maxHandlingBytes;
}

// The budget: everything that client input can make the server hold at once, in bytes. Lines are
// read while what they hold (parsing, waiting and running) and the answers being made leave the
// room of one whole answer free, so that an answer can always start and the server always goes on.
// The budget gives lines their own room (maxHeldRequestBytes, the most that waits while the workers
// are all busy), one worker's handling for each tool-call worker, so that every one of them can wait
// on the host while lines still come in and what needs no host is answered, and the one whole answer
// that is always free. The parts are shared, not fenced: what the workers do not use, lines may, and
// four workers making batch answers at their limit leave lines only what is left. With the defaults:
// 16 + 4 x 12 + (4 + 12) MiB, 80 MiB.
constexpr std::size_t maxHeldBytes(const Limits& limits) {
    return limits.maxHeldRequestBytes + limits.workers * limits.maxHandlingBytes + maxAnsweringBytes(limits);
}

}  // namespace brelm::mcp
