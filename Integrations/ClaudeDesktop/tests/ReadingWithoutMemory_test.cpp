// Reading a message when memory runs out at any one allocation on the way.
// This executable replaces operator new with one that can be told to fail
// from its N-th allocation on, so it holds nothing else.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "mcp/JSONRPC.hpp"
#include "mcp/MessageText.hpp"
#include "mcp/StdioTransport.hpp"

namespace {

// Allocations left before operator new starts to fail; none fails while it is negative. Only the
// test's own thread allocates while it is set.
long allocationsBeforeFailure = -1;
// Whether the allocations after the failing one succeed again.
bool failOnce = false;
// Allocations counted since the last reset.
long allocations = 0;

void* allocate(std::size_t size) {
    ++allocations;
    if (allocationsBeforeFailure == 0) {
        if (failOnce) allocationsBeforeFailure = -1;
        throw std::bad_alloc();
    }
    if (allocationsBeforeFailure > 0) --allocationsBeforeFailure;
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace brelm::mcp {
namespace {

// Runs `read` with the allocation numbered `failing` (from 0) failing, and only it when `once`.
template <typename Read>
auto withFailure(long failing, bool once, Read read) {
    struct Armed {
        Armed(long failing, bool once) {
            allocationsBeforeFailure = failing;
            failOnce = once;
        }
        // Also when `read` throws: the test's own reporting must not run out of memory.
        ~Armed() { allocationsBeforeFailure = -1; }
    } armed(failing, once);
    return read();
}

// How many allocations `read` makes when none fails.
template <typename Read>
long allocationsOf(Read read) {
    allocations = 0;
    read();
    return allocations;
}

const std::string longText(100, 'x');  // past any string's inline buffer

struct Message {
    std::string text;
    Incoming::Kind kind;  // when memory suffices
    int errorCode;        // of an invalid one
    std::string idText;   // that an answer carries: found when memory suffices to look again
};

const std::vector<Message>& messages() {
    static const std::vector<Message> all = {
        {R"({"jsonrpc":"2.0","id":"req-)" + longText + R"(","method":"tools/call","params":{"name":")" + longText +
             R"(","arguments":{"a":[1,2,{"b":")" + longText + R"("}]}}})",
         Incoming::Kind::request, 0, "\"req-" + longText + "\""},
        {R"({"jsonrpc":"2.0","id":9007199254740993,"method":"echo","params":{"a":1,"a":")" + longText + R"("}})",
         Incoming::Kind::invalid, ErrorCode::invalidParams, "9007199254740993"},
        {"\xEF\xBB\xBF" R"({"jsonrpc":"2.0","id":"\u00e9","method":"echo","params":{"\u00e9":1,"e\u0301":2}})",
         Incoming::Kind::invalid, ErrorCode::invalidParams, R"("\u00e9")"},
        {R"({"jsonrpc":"2.0","id":2,"method":"ping","id":2,"x":")" + longText + R"("})", Incoming::Kind::invalid,
         ErrorCode::invalidRequest, "null"},
        {R"({"jsonrpc":"2.0","method":"notifications/)" + longText + R"(","params":{"a":"\ud800"}})",
         Incoming::Kind::notification, 0, "null"},
        {R"({"jsonrpc":"2.0","id":3,"method":"ping","params":{"a":[)" + longText + "}}", Incoming::Kind::invalid,
         ErrorCode::parseError, "null"},
    };
    return all;
}

// Kind, id and, for an invalid message, the error's code.
std::string describe(const Incoming& incoming) {
    std::string text = std::to_string(static_cast<int>(incoming.kind)) + " " + incoming.idText;
    if (incoming.kind == Incoming::Kind::invalid) text += " " + std::to_string(incoming.errorCode);
    return text;
}

TEST(ReadingWithoutMemory, AnswersUnderTheIdWhenOneAllocationFails) {
    for (const Message& message : messages()) {
        const Incoming whole = readMessage(message.text);
        ASSERT_EQ(whole.kind, message.kind) << message.text;
        if (whole.kind == Incoming::Kind::invalid) {
            ASSERT_EQ(whole.errorCode, message.errorCode) << message.text;
        }
        ASSERT_EQ(whole.idText, message.idText) << message.text;

        const long count = allocationsOf([&] { return readMessage(message.text); });
        ASSERT_GT(count, 0) << message.text;
        for (long failing = 0; failing < count; ++failing) {
            std::optional<Incoming> incoming;
            EXPECT_NO_THROW(incoming = withFailure(failing, true, [&] { return readMessage(message.text); }))
                << message.text << " allocation " << failing;
            if (!incoming) continue;
            const bool unchanged = describe(*incoming) == describe(whole);
            const bool noMemory = incoming->kind == Incoming::Kind::invalid &&
                                  incoming->errorCode == ErrorCode::internalError &&
                                  incoming->idText == message.idText;
            EXPECT_TRUE(unchanged || noMemory) << message.text << " allocation " << failing << ": "
                                               << describe(*incoming);
        }
    }
}

TEST(ReadingWithoutMemory, ThrowsNothingWhenMemoryRunsOut) {
    for (const Message& message : messages()) {
        const long count = allocationsOf([&] { return readMessage(message.text); });
        for (long failing = 0; failing < count; ++failing) {
            std::optional<Incoming> incoming;
            EXPECT_NO_THROW(incoming = withFailure(failing, false, [&] { return readMessage(message.text); }))
                << message.text << " allocation " << failing;
            if (!incoming) continue;
            // A notification is never answered, so it may go unanswered whether or not it could be read.
            if (message.kind == Incoming::Kind::notification && incoming->kind == message.kind) continue;
            EXPECT_EQ(incoming->kind, Incoming::Kind::invalid) << message.text << " allocation " << failing;
            EXPECT_EQ(incoming->errorCode, ErrorCode::internalError) << message.text << " allocation " << failing;
            EXPECT_TRUE(incoming->idText == message.idText || incoming->idText == "null")
                << message.text << " allocation " << failing << ": " << incoming->idText;
        }
    }
}

// Listing a batch either succeeds whole or says that memory ran out: it is never taken for text
// that is not JSON, nor listed in part.
TEST(ReadingWithoutMemory, ABatchIsListedWholeOrNotAtAll) {
    std::string batch = "[";
    for (int i = 0; i < 40; ++i) {
        // A byte order mark has no place inside a batch.
        const std::size_t element = static_cast<std::size_t>(i) % 4 == 2 ? 3 : static_cast<std::size_t>(i) % 4;
        batch += (i > 0 ? "," : "") + messages()[element].text;
    }
    batch += "]";
    const auto whole = MessageText::arrayElements(batch);
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->size(), 40u);
    const long count = allocationsOf([&] { return MessageText::arrayElements(batch); });
    for (long failing = 0; failing < count; ++failing) {
        std::optional<std::vector<std::string_view>> elements;
        bool outOfMemory = false;
        try {
            elements = withFailure(failing, true, [&] { return MessageText::arrayElements(batch); });
        } catch (const std::bad_alloc&) {
            outOfMemory = true;
        }
        EXPECT_TRUE(outOfMemory || (elements && *elements == *whole)) << "allocation " << failing;
    }
}

// Input lines survive a failed allocation anywhere in the transport: each is read again whole by
// the next call, none is lost, cut or repeated. Lines longer than one read, and an overlong one,
// make the buffer grow and skip.
TEST(ReadingWithoutMemory, TheTransportLosesNoInput) {
    constexpr std::size_t maxLineBytes = 100 * 1024;
    const std::vector<std::string> lines{"a", std::string(70 * 1024, 'b'), "", std::string(90 * 1024, 'c'),
                                         std::string(maxLineBytes + 1, 'd'), longText, "last"};
    std::string input;
    for (const std::string& line : lines) input += line + "\n";
    input.pop_back();  // the last line ends the input without its line feed

    // Every line as read, an overlong one as its mark; the transport is made outside the count.
    const auto readAll = [&](long failing) {
        const int fd = ::memfd_create("input", MFD_CLOEXEC);
        EXPECT_EQ(::write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
        ::lseek(fd, 0, SEEK_SET);
        StdioTransport transport(fd, STDERR_FILENO, maxLineBytes);
        std::vector<std::string> read;
        read.reserve(lines.size());
        allocations = 0;
        withFailure(failing, true, [&] {
            for (;;) {
                std::optional<StdioTransport::Line> line;
                try {
                    line = transport.readLine();
                } catch (const std::bad_alloc&) {
                    continue;
                }
                if (!line) break;
                read.push_back(line->tooLong ? "(too long)" : std::move(line->text));
            }
            return 0;
        });
        ::close(fd);
        return read;
    };
    std::vector<std::string> expected = lines;
    expected[4] = "(too long)";
    ASSERT_EQ(readAll(-1), expected);
    const long count = allocations;
    for (long failing = 0; failing < count; ++failing) {
        EXPECT_EQ(readAll(failing), expected) << "allocation " << failing;
    }
}

}  // namespace
}  // namespace brelm::mcp
