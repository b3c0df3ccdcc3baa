/*
 * Tests SocketIO's address building, private binding, socket options, and one-line send and
 * receive over a connected AF_UNIX stream pair, where the test drives one end and SocketIO uses
 * the other. Each failing call is checked by the BridgeFailure that failureOf reports. Receive
 * cases come from a parameterised table, and separate tests cover read steps, split writes and
 * deadlines. A limit counts only the line's bytes, not its line feed.
 */
#include "SocketIO.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brelm/UniqueFd.hpp"
#include "UnixBridgeTestSupport.hpp"
#include "brelm/Protocol.hpp"

namespace brelm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::failureOf;

// Both ends are close-on-exec and owned by UniqueFd, so they close when the test ends or when one
// is reset to simulate a vanished peer; a failing socketpair throws.
struct SocketPair {
    UniqueFd near, far;
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        near.reset(fds[0]);
        far.reset(fds[1]);
    }
};

void writeAll(int fd, const std::string& bytes) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the test
    // run; the ASSERT only returns from this helper.
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// What is waiting in the socket now, without blocking.
std::string pending(int fd) {
    std::string result;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        // A count of zero or less ends the loop, whether nothing is waiting (EAGAIN under
        // MSG_DONTWAIT), the peer closed, or recv failed.
        if (count <= 0) return result;
        result.append(buffer, static_cast<std::size_t>(count));
    }
}

TEST(SocketIOAddress, PathOf103BytesFitsAnd104DoNot) {
    // 103 bytes is the longest accepted path, and the byte at index 103 must hold its terminator.
    const std::string fits = "/" + std::string(102, 'a');
    ASSERT_EQ(fits.size(), 103u);
    const sockaddr_un address = SocketIO::address(fits);
    EXPECT_EQ(address.sun_family, AF_UNIX);
    EXPECT_EQ(std::string(address.sun_path), fits);
    EXPECT_EQ(address.sun_path[103], '\0');

    // Multi-byte characters count by their UTF-8 bytes.
    const std::string wide = "/" + std::string(100, 'a') + "\xC3\xA9";
    ASSERT_EQ(wide.size(), 103u);
    EXPECT_NO_THROW(SocketIO::address(wide));

    // One byte more (104) is refused both for plain ASCII and when the extra byte comes from a
    // two-byte character (1 + 101 + 2).
    EXPECT_EQ(failureOf([&] { SocketIO::address(fits + "a"); }), BridgeFailure::unsafeConfiguration);
    EXPECT_EQ(failureOf([&] { SocketIO::address("/" + std::string(101, 'a') + "\xC3\xA9"); }),
              BridgeFailure::unsafeConfiguration);
}

// The file is private from the moment bind creates it, whatever the umask lets
// through, and not only once a later chmod has run.
TEST(SocketIOBind, CreatesTheSocketFileWithItsFinalMode) {
    const testing::TempDir temp;
    const fs::path path = temp.path() / "bridge.sock";
    // Umask 022 would leave group and other bits in place, so only bindPrivately itself can
    // produce socketFileMode. The umask is restored before any ASSERT can return early.
    const mode_t umaskBefore = ::umask(022);
    const UniqueFd fd = SocketIO::bindPrivately(path);
    ::umask(umaskBefore);
    ASSERT_TRUE(fd);

    struct stat status {};
    ASSERT_EQ(::lstat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    // 07777 drops the file-type bits and keeps permissions plus setuid, setgid and sticky.
    EXPECT_EQ(status.st_mode & 07777, SocketIO::socketFileMode);
    EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);

    // A second bind to the same path fails rather than replacing the existing socket file.
    EXPECT_EQ(failureOf([&] { SocketIO::bindPrivately(path); }), BridgeFailure::unavailable);  // already bound
}

TEST(SocketIOOptions, MakeTheSocketBlockingCloseOnExecWithFiveSecondLimits) {
    // The socket starts non-blocking so the test can see applyBridgeOptions clear the flag.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0));
    ASSERT_TRUE(fd);
    SocketIO::applyBridgeOptions(fd.get());

    EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    for (const int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
        timeval limit{};
        socklen_t length = sizeof limit;
        ASSERT_EQ(::getsockopt(fd.get(), SOL_SOCKET, option, &limit, &length), 0);
        EXPECT_EQ(limit.tv_sec, 5);
        EXPECT_EQ(limit.tv_usec, 0);
    }
}

TEST(SocketIOSend, SendsTheLineWithItsLineFeedUpToTheLimit) {
    SocketPair pair;
    // Eight bytes at a limit of 8 pass, and nine bytes go out with the line feed.
    SocketIO::send("abcdefgh", pair.near.get(), 8);
    EXPECT_EQ(pending(pair.far.get()), "abcdefgh\n");
}

TEST(SocketIOSend, RefusesALineOverTheLimitBeforeSendingAnything) {
    SocketPair pair;
    // Nine bytes exceed the limit of 8, and the far end sees nothing, not even a partial line.
    EXPECT_EQ(failureOf([&] { SocketIO::send("abcdefghi", pair.near.get(), 8); }), BridgeFailure::responseTooLarge);
    EXPECT_EQ(pending(pair.far.get()), "");
}

TEST(SocketIOSend, VanishedPeerIsUnavailableWithoutASignal) {
    SocketPair pair;
    // Closing the far end makes the send fail; the test run survives only if no SIGPIPE is raised.
    pair.far.reset();
    EXPECT_EQ(failureOf([&] { SocketIO::send("x", pair.near.get(), 8); }), BridgeFailure::unavailable);
}

struct ReceiveCase {
    const char* name;
    std::vector<std::string> segments;  // written one after the other before receiving
    bool closeAfter;
    // A line that is present is the expected result, and the failure field is then ignored.
    std::optional<std::string> line;    // nothing: the receive fails with `failure`
    BridgeFailure failure;
};

// Test logs name a case instead of dumping its bytes.
void PrintTo(const ReceiveCase& c, std::ostream* out) { *out << c.name; }

class SocketIOReceive : public ::testing::TestWithParam<ReceiveCase> {};

TEST_P(SocketIOReceive, ReadsOneLineOrFails) {
    const ReceiveCase& c = GetParam();
    SocketPair pair;
    for (const auto& segment : c.segments) writeAll(pair.far.get(), segment);
    // Closing after the writes makes the reader hit end-of-stream once the data is consumed.
    if (c.closeAfter) pair.far.reset();

    if (c.line) {
        EXPECT_EQ(SocketIO::receive(pair.near.get(), 8, 1s), *c.line);
    } else {
        EXPECT_EQ(failureOf([&] { SocketIO::receive(pair.near.get(), 8, 1s); }), c.failure);
    }
}

// With limit 8, nine bytes fail either way: "abcdefghi\n" in one write, or "abcde" + "fghi" in
// two. Any byte after the first line feed also fails, so a connection carries exactly one line. A
// close before the line feed is unavailable. Test names come from each case's name.
INSTANTIATE_TEST_SUITE_P(
    Cases, SocketIOReceive,
    ::testing::Values(
        ReceiveCase{"Short", {"abc\n"}, false, "abc", {}},
        ReceiveCase{"Empty", {"\n"}, false, "", {}},
        ReceiveCase{"ExactlyTheLimit", {"abcdefgh\n"}, false, "abcdefgh", {}},
        ReceiveCase{"OverTheLimitWithLineFeed", {"abcdefghi\n"}, false, std::nullopt, BridgeFailure::invalidRequest},
        ReceiveCase{"OverTheLimitWithout", {"abcdefghijkl"}, false, std::nullopt, BridgeFailure::invalidRequest},
        ReceiveCase{"OverTheLimitAcrossSegments", {"abcde", "fghi"}, false, std::nullopt,
                    BridgeFailure::invalidRequest},
        ReceiveCase{"BytesAfterTheLineFeed", {"abc\nd"}, false, std::nullopt, BridgeFailure::invalidRequest},
        ReceiveCase{"SecondLine", {"abc\ndef\n"}, false, std::nullopt, BridgeFailure::invalidRequest},
        ReceiveCase{"PeerClosedBeforeLineFeed", {"abc"}, true, std::nullopt, BridgeFailure::unavailable},
        ReceiveCase{"PeerClosedAtOnce", {}, true, std::nullopt, BridgeFailure::unavailable}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SocketIOReceiveLimits, NeverTakesMoreThanOneByteBeyondTheLimit) {
    SocketPair pair;
    writeAll(pair.far.get(), "abcdefghijkl\n");
    EXPECT_EQ(failureOf([&] { SocketIO::receive(pair.near.get(), 8, 1s); }), BridgeFailure::invalidRequest);
    // With limit 8 the reader consumes at most nine bytes ("abcdefghi"), so "jkl\n" stays in the
    // socket.
    EXPECT_EQ(pending(pair.near.get()), "jkl\n");
}

// A line whose line feed is the last byte of a full read step (4,096 bytes),
// with more bytes already waiting behind it: sent in the same write, or in a
// write of their own before the reader starts. Without them the line is read.
TEST(SocketIOReceiveLimits, BytesBehindALineThatFillsReadStepsExactly) {
    struct Case {
        const char* behind;
        std::string after;  // what follows the line feed
        bool ownWrite;
    };
    const Case arrangements[] = {
        {"nothing", "", false},
        {"a second line in the same write", "{}\n", false},
        {"a second line in a write of its own", "{}\n", true},
        {"one byte in a write of its own", "x", true},
    };
    // Adding the line feed gives 4096, 8192 and 12288 bytes, so the line ends exactly on one, two
    // or three full read steps.
    for (const std::size_t length : {4095u, 8191u, 12287u}) {
        for (const Case& c : arrangements) {
            SCOPED_TRACE(::testing::Message() << length << " bytes, then " << c.behind);
            SocketPair pair;
            const std::string line(length, 'a');
            if (c.ownWrite) {
                writeAll(pair.far.get(), line + "\n");
                writeAll(pair.far.get(), c.after);
            } else {
                writeAll(pair.far.get(), line + "\n" + c.after);
            }

            if (c.after.empty()) {
                // 16384 exceeds every length here, so only the bytes behind the line decide the
                // outcome.
                EXPECT_EQ(SocketIO::receive(pair.near.get(), 16384, 1s), line);
            } else {
                EXPECT_EQ(failureOf([&] { SocketIO::receive(pair.near.get(), 16384, 1s); }),
                          BridgeFailure::invalidRequest);
            }
        }
    }
}

TEST(SocketIOReceiveLimits, LineSplitOverSegmentsArrivingLater) {
    SocketPair pair;
    // The 20 ms pause makes receive wait for a second segment and join the two into one line.
    std::thread writer([&] {
        writeAll(pair.far.get(), "ab");
        std::this_thread::sleep_for(20ms);
        writeAll(pair.far.get(), "c\n");
    });
    EXPECT_EQ(SocketIO::receive(pair.near.get(), 8, testing::patience), "abc");
    writer.join();
}

TEST(SocketIOReceiveLimits, SilentPeerIsUnavailableAtTheDeadline) {
    SocketPair pair;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf([&] { SocketIO::receive(pair.near.get(), 8, 150ms); }), BridgeFailure::unavailable);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // With no data at all, the 150 ms deadline must fully pass before the call reports
    // unavailable, while the 5 s bound catches a receive that ignores the deadline.
    EXPECT_GE(elapsed, 150ms);
    EXPECT_LT(elapsed, 5s);  // not waiting on for the peer past the deadline
}

}  // namespace
}  // namespace brelm
