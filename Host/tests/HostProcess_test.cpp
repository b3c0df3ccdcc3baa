/*
 * End-to-end tests that run brelm-host as a child process with a temporary HOME and drive it
 * through its console, its socket and signals. The helpers locate the private directory under
 * HOME, copy and edit the sample library, and send raw socket requests with the saved credential.
 * The tests compare console answers, the sequence of printed statuses, whether the socket file
 * exists and, with captured standard error, the exact operator messages.
 * SaysOnStandardErrorWhatIsWrong is table-driven: each case gets a fresh HOME and library and goes
 * through setup, library changes, socket requests and commands in a fixed order before its input
 * is closed.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>

#include "HostChild.hpp"
#include "SocketIO.hpp"
#include "TestSupport.hpp"
#include "brelm/PrivateFiles.hpp"
#include "brelm/Protocol.hpp"
#include "brelm/UnixBridge.hpp"

namespace brelm::host {
namespace {

using testing::HostChild;
using brelm::testing::TempDir;

// Project ids that the sample library knows. The tests enable and scope them and expect "ok".
const std::string roadmap = "8E4F2D10-1B6A-4F3C-A7E2-5D9C0B3A6F12";
const std::string hiring = "2A9E7F31-C4B8-4D06-9E5A-6B1C3F8D2A45";

// The console's answer for a failure: "error: <raw value>: <fixed message>", the same for every
// occurrence whatever caused it.
std::string failureLine(BridgeFailure failure) {
    return "error: " + std::string(rawValue(failure)) + ": " + std::string(message(failure));
}

// Where the host keeps its socket and connection record when HOME is `home` and XDG_DATA_HOME is
// unset, as HostChild arranges.
std::filesystem::path privateDirectory(const TempDir& home) {
    return home.path() / ".local" / "share" / "Brelm" / "ClaudeBridge";
}

// lstat, so a socket, a FIFO or a dangling link counts as present without being followed.
bool entryExists(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Each entry of `directory` with its inode and change time, which any
// replacement, write or change of mode moves.
std::map<std::string, std::string> entriesOf(const std::filesystem::path& directory) {
    // An ordered map, so two listings compare equal whatever order the directory returns its
    // entries in.
    std::map<std::string, std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        struct stat info {};
        EXPECT_EQ(::lstat(entry.path().c_str(), &info), 0);
        // The inode and the change time to the nanosecond. A replaced file gets a new inode, and a
        // written or chmod-ed one gets a new ctime.
        entries[entry.path().filename()] = std::to_string(info.st_ino) + " " + std::to_string(info.st_ctim.tv_sec) +
                                           "." + std::to_string(info.st_ctim.tv_nsec);
    }
    return entries;
}

// A library of the test's own, copied from the sample library.
void copySampleLibrary(const TempDir& library) {
    // Copies the sample's contents into the existing TempDir folder, so each test edits its own
    // copy and never the shared sample.
    std::filesystem::copy(BRELM_SAMPLE_LIBRARY, library.path(), std::filesystem::copy_options::recursive);
}

// Rewrites the "timeZone" of the library.json in `library`.
void setLibraryZone(const std::filesystem::path& library, const std::string& zone) {
    const std::filesystem::path file = library / "library.json";
    std::ifstream in(file);
    // Parsed, edited and written back as JSON, so only "timeZone" changes and every other member
    // keeps its value.
    JSON document = JSON::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    document.object()->at("timeZone") = JSON(zone);
    brelm::testing::writeFile(file, document.write());
}

JSONObject transcriptOf(const std::string& id) {
    // The get_item parameters that ask for the transcript of the call with `id`.
    return JSONObject{{"kind", JSON("call")}, {"id", JSON(id)}, {"content", JSON("transcript")}};
}

// The "state" of a get_item reply.
std::string stateOf(const JSON& reply) {
    // Each missing level gives its own placeholder, so a failed expectation shows where the reply
    // departed from the expected shape.
    const JSONObject* envelope = reply.object();
    if (envelope == nullptr || !envelope->contains("evidence")) return "no evidence";
    const JSONObject* evidence = envelope->at("evidence").object();
    if (evidence == nullptr || !evidence->contains("state")) return "no state";
    const std::string* state = evidence->at("state").string();
    return state == nullptr ? "no state" : *state;
}

// With no --enable and no saved record, the connection starts off. Each command, accepted or
// refused, must get exactly one answer line, and the statuses printed along the way are checked
// afterwards.
TEST(HostConsole, AnswersEveryCommandWithOneLine) {
    TempDir home;
    HostChild host({}, home.path());
    const std::string ok = "ok";
    const std::string off = failureLine(BridgeFailure::off);
    const std::string invalid = failureLine(BridgeFailure::invalidRequest);
    // "enable none" and an all-zero id are invalid requests. shutdown stops serving, so check
    // answers unavailable until restore. After disconnect, restore succeeds but the connection
    // stays off, so check answers off.
    const std::pair<std::string, std::string> steps[] = {
        {"status", ok},
        {"check", off},
        {"scope all", off},
        {"enable none", invalid},
        {"enable 00000000-0000-0000-0000-000000000000", invalid},
        {"enable all notes", ok},
        {"enable all", ok},
        {"scope " + roadmap + "," + hiring + " notes", ok},
        {"scope none", ok},
        {"scope all", ok},
        {"check", ok},
        {"invalidate", ok},
        {"invalidate clear", ok},
        {"shutdown", ok},
        {"check", failureLine(BridgeFailure::unavailable)},
        {"restore", ok},
        {"check", ok},
        {"disconnect", ok},
        {"restore", ok},
        {"check", off},
        {"quit", ok},
    };
    for (const auto& [command, expected] : steps) {
        host.send(command);
        EXPECT_EQ(host.answer(), expected) << command;
    }
    // quit ends the process normally with status 0.
    EXPECT_EQ(host.exitStatus(), 0);
    // The start, the "status" command, enabling, the failed probe after
    // "shutdown" and what cleared it, and switching off.
    const std::vector<std::string> expectedStatuses{"Off", "Off", "Waiting for Claude", "Needs attention",
                                                    "Waiting for Claude", "Off"};
    // Six statuses: the start, the status command, each enable that settles in waiting, the failed
    // probe after shutdown and its recovery, and the final switch off. Commands that change
    // nothing settled print none.
    EXPECT_EQ(host.statuses, expectedStatuses);
    // disconnect removes bridge.sock, so no socket file is left behind after quitting.
    EXPECT_FALSE(entryExists(privateDirectory(home) / "bridge.sock"));
}

// Commands are case-sensitive. Missing or extra words, stray or doubled commas, arguments to
// commands that take none, a tab-joined pair and bytes that are not UTF-8 are all refused with
// invalidRequest, and the host goes on reading lines.
TEST(HostConsole, RefusesBadLinesAndKeepsServing) {
    TempDir home;
    HostChild host({}, home.path());
    const std::string lines[] = {
        "",       "   ",          "frobnicate",       "ENABLE all",     "enable",          "enable all notes extra",
        "enable all,", "scope a,,b", "scope all please", "invalidate now", "status now", "quit now",
        "check\tcheck", "\x01\xff",
    };
    for (const std::string& line : lines) {
        host.send(line);
        EXPECT_EQ(host.answer(), failureLine(BridgeFailure::invalidRequest)) << line;
    }
    host.send("status");
    EXPECT_EQ(host.answer(), "ok");
    // End of input is a normal exit with status 0, the same as quit.
    host.closeInput();
    EXPECT_EQ(host.exitStatus(), 0);
}

// A health request over the socket turns the status to Connected. After disconnect the status is
// Off and the socket refuses further requests.
TEST(HostConsole, StatusFollowsTheExtensionsHealthRequest) {
    TempDir home;
    HostChild host({"--enable", "all"}, home.path());
    ASSERT_TRUE(host.awaitStatus("Waiting for Claude"));

    const JSON reply = UnixBridgeClient::request("health", JSONObject{}, privateDirectory(home));
    // Health reports bridge API version 1 and connected true, and nothing else.
    EXPECT_EQ(reply, JSON(JSONObject{{"bridge_api_version", JSON(1)}, {"connected", JSON(true)}}));
    EXPECT_TRUE(host.awaitStatus("Connected"));

    host.send("disconnect");
    EXPECT_EQ(host.answer(), "ok");
    EXPECT_TRUE(host.awaitStatus("Off"));
    // With the socket gone after disconnect, the client call throws BridgeError.
    EXPECT_THROW(UnixBridgeClient::request("health", JSONObject{}, privateDirectory(home)), BridgeError);
}

// Each operation shows the one status it ends in, never one it merely passes
// through while it assigns the connection's properties one by one.
TEST(HostConsole, PrintsOnlyTheStatusAnOperationSettlesIn) {
    TempDir home;
    TempDir library;
    copySampleLibrary(library);
    HostChild host({"--library", library.path().string(), "--enable", "all"}, home.path());
    ASSERT_TRUE(host.awaitStatus("Waiting for Claude"));
    // Each contact must be followed by a Connected status. awaitStatus only matches statuses after
    // the last one matched, so an earlier Connected does not satisfy a later contact.
    const auto contact = [&] {
        UnixBridgeClient::request("health", JSONObject{}, privateDirectory(home));
        ASSERT_TRUE(host.awaitStatus("Connected"));
    };

    // First settled sequence: Connected from the contact, then Off from disconnect.
    contact();
    host.send("disconnect");
    EXPECT_EQ(host.answer(), "ok");

    host.send("enable all");
    EXPECT_EQ(host.answer(), "ok");
    contact();
    // A request refused while the library moves needs attention and keeps the contact.
    brelm::testing::writeFile(library.path() / ".moving", "");
    EXPECT_EQ(brelm::testing::failureOf([&] {
                  UnixBridgeClient::request("get_item", transcriptOf("c-2025-0114-sync"), privateDirectory(home));
              }),
              BridgeFailure::moving);
    // The refusal moves the status to Needs attention; the test's expected list shows no Off, so
    // the contact is not dropped.
    ASSERT_TRUE(host.awaitStatus("Needs attention"));
    // With the marker gone, enabling again brings the status back to waiting.
    std::filesystem::remove(library.path() / ".moving");
    host.send("enable all");
    EXPECT_EQ(host.answer(), "ok");

    // A connection record that is not JSON makes restore fail as unsafeConfiguration and shows
    // Needs attention once more.
    brelm::testing::writeFile(privateDirectory(home) / "connection.json", "{not json");
    host.send("restore");
    EXPECT_EQ(host.answer(), failureLine(BridgeFailure::unsafeConfiguration));

    host.send("quit");
    EXPECT_EQ(host.answer(), "ok");
    EXPECT_EQ(host.exitStatus(), 0);
    // Eight statuses, one for each settled operation. With --enable at start the first status is
    // already the waiting one, with no Off before it.
    const std::vector<std::string> expected{"Waiting for Claude", "Connected",       "Off",
                                            "Waiting for Claude", "Connected",       "Needs attention",
                                            "Waiting for Claude", "Needs attention"};
    EXPECT_EQ(host.statuses, expected);
}

// The first host enables one project and saves the connection. The second, started without
// --enable, restores it from the saved record and its check answers "ok".
TEST(HostConsole, RestoresTheSavedConnectionAtStart) {
    TempDir home;
    {
        HostChild first({"--enable", roadmap}, home.path());
        ASSERT_TRUE(first.awaitStatus("Waiting for Claude"));
        // Closing input ends the first host. Its exit is awaited before the second starts on the
        // same directory.
        first.closeInput();
        ASSERT_EQ(first.exitStatus(), 0);
    }
    {
        HostChild second({}, home.path());
        EXPECT_TRUE(second.awaitStatus("Waiting for Claude"));
        second.send("check");
        EXPECT_EQ(second.answer(), "ok");
    }
    // A connection file that no longer reads leaves the connection off and
    // asks for attention.
    brelm::testing::writeFile(privateDirectory(home) / "connection.json", "{not json");
    HostChild third({}, home.path());
    EXPECT_TRUE(third.awaitStatus("Needs attention"));
    third.send("restore");
    EXPECT_EQ(third.answer(), failureLine(BridgeFailure::unsafeConfiguration));
    third.send("enable all");
    EXPECT_EQ(third.answer(), "ok");
    EXPECT_TRUE(third.awaitStatus("Waiting for Claude"));
}

// 0 stands for closing standard input. Each way of ending must exit with 0 and remove bridge.sock.
TEST(HostProcess, EndsOnInputEndOrSignalAndRemovesTheSocket) {
    for (const int ending : {0, SIGTERM, SIGINT}) {
        TempDir home;
        HostChild host({"--enable", "all"}, home.path());
        ASSERT_TRUE(host.awaitStatus("Waiting for Claude"));
        ASSERT_TRUE(entryExists(privateDirectory(home) / "bridge.sock"));
        if (ending == 0) {
            // A probe asked for just before the input ends is still answered.
            host.send("check");
            host.closeInput();
            // The answer is read after input has closed: a check queued before end of input is
            // still answered before the host exits.
            EXPECT_EQ(host.answer(), "ok");
        } else {
            host.signal(ending);
        }
        EXPECT_EQ(host.exitStatus(), 0) << ending;
        EXPECT_FALSE(entryExists(privateDirectory(home) / "bridge.sock")) << ending;
    }
}

// "quit" right behind a readiness check still gets the check's answer first,
// whether the probe reaches the host's own server or is refused at once.
TEST(HostProcess, AnswersAReadinessCheckBeforeQuitting) {
    // With --enable the probe reaches the host's own socket and answers "ok". Without it the
    // connection is off and the check is refused at once.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--enable", "all"}, "ok"},
        {{}, failureLine(BridgeFailure::off)},
    };
    for (const auto& [arguments, checkAnswer] : cases) {
        TempDir home;
        HostChild host(arguments, home.path());
        ASSERT_TRUE(host.awaitStatus(arguments.empty() ? "Off" : "Waiting for Claude"));
        // One write, so that "quit" is queued before the probe can be answered.
        host.send("check\nquit");
        // The check's answer comes before quit's "ok"; both are read in the order they were
        // queued.
        EXPECT_EQ(host.answer(), checkAnswer) << checkAnswer;
        EXPECT_EQ(host.answer(), "ok") << checkAnswer;
        EXPECT_EQ(host.exitStatus(), 0) << checkAnswer;
        EXPECT_FALSE(entryExists(privateDirectory(home) / "bridge.sock")) << checkAnswer;
    }
}

// A FIFO without a writer in place of a library file: reading it fails at
// once, and the host goes on answering commands, requests and signals.
TEST(HostProcess, StaysAnswerableWhenALibraryFileIsAFIFO) {
    TempDir home;
    TempDir library;
    // A FIFO in place of library.json, with no writer ever opening it.
    ASSERT_EQ(::mkfifo((library.path() / "library.json").c_str(), 0600), 0);
    HostChild host({"--library", library.path().string()}, home.path());
    host.send("enable all");
    // Enabling needs the library, so it fails as readError, yet the next command is still answered
    // and SIGTERM still ends the host with status 0.
    EXPECT_EQ(host.answer(), failureLine(BridgeFailure::readError));
    host.send("status");
    EXPECT_EQ(host.answer(), "ok");
    host.signal(SIGTERM);
    EXPECT_EQ(host.exitStatus(), 0);
}

TEST(HostProcess, ATranscriptThatIsAFIFOFailsOnlyItsOwnRead) {
    TempDir home;
    TempDir library;
    copySampleLibrary(library);
    // The transcript of one call is replaced by a FIFO; every other file of the copied library
    // stays as it was.
    const std::filesystem::path transcript = library.path() / "items/call/c-2025-0114-sync/transcript.txt";
    std::filesystem::remove(transcript);
    ASSERT_EQ(::mkfifo(transcript.c_str(), 0600), 0);
    HostChild host({"--library", library.path().string(), "--enable", "all"}, home.path());
    ASSERT_TRUE(host.awaitStatus("Waiting for Claude"));

    // Well within the host's own limit on a request, so a read that waits
    // for it fails here.
    const ClientTiming timing{.healthReply = std::chrono::seconds(5), .reply = std::chrono::seconds(10)};
    const auto stateOfTranscript = [&](const std::string& id) {
        return stateOf(UnixBridgeClient::request("get_item", transcriptOf(id), privateDirectory(home), timing));
    };
    // The FIFO item fails each time, and a different item read in between still succeeds, so one
    // failing read neither blocks nor poisons the others.
    EXPECT_EQ(stateOfTranscript("c-2025-0114-sync"), "read_error");
    EXPECT_EQ(stateOfTranscript("c-2025-0203-roadmap"), "available");
    EXPECT_EQ(stateOfTranscript("c-2025-0114-sync"), "read_error");
    host.send("quit");
    EXPECT_EQ(host.answer(), "ok");
}

// A second host on the same private directory leaves before it reads or
// writes anything there; the first goes on serving with its own credential.
TEST(HostProcess, ASecondHostOnTheSameDirectoryRefusesToRun) {
    // The refusal names the directory on one line, whatever the home holds.
    TempDir folder;
    // A HOME holding a line feed, a reverse-video sequence and U+009B. shownDirectory is how the
    // refusal spells it, with each control byte as \xNN and the other bytes unchanged.
    const std::filesystem::path home = folder.path() / "new\nline\x1b[7m\xc2\x9b";
    HostChild first({"--enable", "all"}, home);
    ASSERT_TRUE(first.awaitStatus("Waiting for Claude"));
    const std::filesystem::path directory = home / ".local" / "share" / "Brelm" / "ClaudeBridge";
    const std::string shownDirectory =
        folder.path().string() + "/new\\x0aline\\x1b[7m\\xc2\\x9b/.local/share/Brelm/ClaudeBridge";
    // Taken before any second host starts; the second hosts must leave every entry of the
    // directory as it was.
    const auto entriesBefore = entriesOf(directory);

    // With and without --enable, a second host exits 1 and writes exactly one line on standard
    // error.
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--enable", "all"}, {}}) {
        HostChild second(arguments, home, HostChild::Errors::captured);
        EXPECT_EQ(second.exitStatus(), 1) << arguments.size();
        EXPECT_EQ(second.errorOutput(), "brelm-host: another host already serves " + shownDirectory + "\n");
    }

    // Equal inodes and change times: the refused hosts replaced, wrote and re-moded nothing.
    EXPECT_EQ(entriesOf(directory), entriesBefore);
    // The first host still serves the directory with its own credential after the refusals.
    EXPECT_NO_THROW(UnixBridgeClient::request("list_projects", JSONObject{}, directory));
    // That request counts as contact, so the first host reports Connected.
    EXPECT_TRUE(first.awaitStatus("Connected"));
}

TEST(HostProcess, RefusesBadCommandLines) {
    // Arguments that do not parse exit with 2, the status main gives to std::invalid_argument.
    // Arguments that parse but cannot be applied, an unknown project or a missing library with
    // --enable, exit with 1.
    const std::pair<std::vector<std::string>, int> cases[] = {
        {{"--bogus"}, 2},
        {{"--enable"}, 2},
        {{"--notes"}, 2},
        {{"--enable", "all,"}, 2},
        {{"--enable", "no-such-project"}, 1},
        {{"--library", "/nonexistent", "--enable", "all"}, 1},
    };
    for (const auto& [arguments, status] : cases) {
        TempDir home;
        HostChild host(arguments, home.path());
        // arguments[0] labels a failed expectation; every case has at least one argument.
        EXPECT_EQ(host.exitStatus(), status) << arguments[0];
    }
}

// A library whose zone the tz database lacks or cannot give is refused at
// start with that zone's name and, on one line, why: the folder it was looked
// for in, or its file and what is wrong with it.
TEST(HostProcess, SaysWhyTheLibrarysZoneIsRefused) {
    // Three ways a zone fails: no file of that name, a name that is a directory, and a file
    // without the zone-file header. Each expected reason is quoted in full.
    const std::pair<std::string, std::string> cases[] = {
        {"Mars/Olympus_Mons", "no zone file of that name in /usr/share/zoneinfo"},
        {"Europe", "/usr/share/zoneinfo/Europe is not a regular file"},
        {"zone.tab", "/usr/share/zoneinfo/zone.tab is not a zone file this reader can follow: it does not start with "
                     "\"TZif\""},
    };
    for (const auto& [zone, why] : cases) {
        TempDir home;
        TempDir library;
        copySampleLibrary(library);
        const std::filesystem::path file = library.path() / "library.json";
        // Only the zone changes, so the library is otherwise valid and the zone alone causes the
        // refusal.
        setLibraryZone(library.path(), zone);

        HostChild host({"--library", library.path().string(), "--enable", "all"}, home.path(),
                       HostChild::Errors::captured);
        EXPECT_EQ(host.exitStatus(), 1) << zone;
        // The reason is given once, for the library found at start; the refused --enable points to it.
        const std::string reason = file.string() + ": unknown time zone: " + zone + " (" + why + ")\n";
        EXPECT_EQ(host.errorOutput(), "brelm-host: the library in " + library.path().string() + " cannot be served: " +
                                          reason + "brelm-host: --enable: the library cannot be served\n")
            << zone;
    }
}

// "--help" runs nothing: the usage goes to standard output, whatever else the
// command line holds.
TEST(HostProcess, PrintsTheUsageForHelp) {
    // --help wins wherever it appears, even next to --enable or after an unknown argument.
    const std::vector<std::string> commandLines[] = {{"--help"}, {"--enable", "all", "--help"}, {"--bogus", "--help"}};
    for (const auto& arguments : commandLines) {
        TempDir home;
        HostChild host(arguments, home.path(), HostChild::Errors::captured);
        host.closeInput();  // ends at once a host that would run
        // answer() reads the usage line from standard output; nothing may reach standard error.
        EXPECT_EQ(host.answer(), "usage: brelm-host [--library DIR] [--enable all|ID[,ID...]] [--notes]")
            << arguments[0];
        EXPECT_EQ(host.exitStatus(), 0) << arguments[0];
        EXPECT_EQ(host.errorOutput(), "") << arguments[0];
        // The private directory is never made, which shows the host did not start serving.
        EXPECT_FALSE(entryExists(privateDirectory(home))) << arguments[0];
    }
}

// The text with "<home>", "<library>", "<private>", "<uid>" and "<socket bytes>"
// filled in, and "<shown home>" and "<shown private>" as a line on standard
// error shows them, spelled `shownHome`.
std::string filledIn(std::string text, const std::filesystem::path& home, const std::filesystem::path& library = {},
                     const std::filesystem::path& shownHome = {}) {
    const std::filesystem::path directory = home / ".local" / "share" / "Brelm" / "ClaudeBridge";
    // Each placeholder with its value. "<shown home>" and "<shown private>" are built from
    // `shownHome`, the spelling that oneLine gives a home holding controls.
    const std::pair<std::string, std::string> values[] = {
        {"<shown home>", shownHome.string()},
        {"<shown private>", (shownHome / ".local" / "share" / "Brelm" / "ClaudeBridge").string()},
        {"<home>", home.string()},
        {"<library>", library.string()},
        {"<private>", directory.string()},
        {"<uid>", std::to_string(::getuid())},
        {"<socket bytes>", std::to_string((directory / "bridge.sock").native().size() + 1)},
    };
    for (const auto& [name, value] : values) {
        // The search resumes after the inserted value, so a value that happens to contain a
        // placeholder is not replaced again.
        for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
            text.replace(at, name.size(), value);
        }
    }
    return text;
}

// The line that the host's socket answers `request` with, as it comes, read
// with the credential of the saved record.
std::string answerLine(const std::filesystem::path& directory, const std::string& method, const JSONObject& params,
                       std::int64_t version) {
    // The credential is read from the saved connection record at the moment of the request.
    const std::optional<ConnectionRecord> record = PrivateFiles::record(directory);
    const BridgeRequest request(record && record->credential ? *record->credential : "", method, params, version);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = SocketIO::address(directory / PrivateFiles::socketFileName);
    // A refused connect returns an empty line, which equals no expected answer.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), SocketIO::addressLength) != 0) return {};
    SocketIO::send(request.encoded(), fd.get(), BridgeProtocol::maxRequestBytes);
    // The raw line, not decoded, so a failure can be compared byte for byte with its encoded
    // reply.
    return SocketIO::receive(fd.get(), BridgeProtocol::maxResponseBytes, brelm::testing::patience);
}

std::size_t occurrences(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    // Counts occurrences that do not overlap: in "aaa", "aa" counts once.
    for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// What is wrong goes to standard error, once for each time the host meets it;
// the answers, on the console and on the socket, keep the failure alone.
TEST(HostProcess, SaysOnStandardErrorWhatIsWrong) {
    const std::string invalid = failureLine(BridgeFailure::invalidRequest);
    const std::string unsafe = failureLine(BridgeFailure::unsafeConfiguration);
    // The fragment shared by the mode messages for the private directory and the record, with the
    // mode and the owner around it.
    const std::string mustBePrivate = " and owner uid <uid>; it must have mode ";
    const std::string sync = "c-2025-0114-sync";
    const JSONObject getSync{{"kind", JSON("call")}, {"id", JSON(sync)}};
    // A request over the socket, made once the host serves and the library
    // has been changed.
    struct Request {
        std::string method;
        JSONObject params;
        std::optional<BridgeFailure> failure;  // nothing: a result
        std::int64_t version = BridgeProtocol::version;
    };
    // The first five fields are given in every case. The rest follow in declaration order and keep
    // their defaults when left out.
    struct Case {
        std::string name;
        std::vector<std::string> arguments;
        std::vector<std::pair<std::string, std::string>> commands;  // with their answers
        int exitStatus;
        std::vector<std::pair<std::string, std::size_t>> errorTexts;  // with how often each comes
        std::string homeBelow = {};                       // a longer HOME below the test's folder
        std::optional<mode_t> privateDirectoryMode = {};  // made before the host starts
        std::optional<mode_t> recordMode = {};            // a connection.json, in a private directory
        // A change to "<library>", a copy of the sample library, while the host serves it.
        std::function<void(const std::filesystem::path&)> changeLibrary = {};
        std::vector<Request> requests = {};
        std::string homeBelowShown = {};  // `homeBelow` as a line shows it
        // Made before the host starts, in HOME and in "<library>".
        std::function<void(const std::filesystem::path& home, const std::filesystem::path& library)> before = {};
    };
    // Paths, ids and arguments holding a line feed, a terminal's "reverse
    // video" sequence and U+009B (CSI on its own) reach standard error as
    // escapes, each line whole.
    const std::string controls = "new\nline\x1b[7m\xc2\x9b";
    // How oneLine shows `controls`: the line feed becomes \x0a, ESC becomes \x1b, each byte of
    // U+009B becomes its own escape, and "[7m" stays as it is.
    const std::string controlsShown = "new\\x0aline\\x1b[7m\\xc2\\x9b";
    // A count of 0 means absent: neither ESC nor the bytes of U+009B may appear raw anywhere in
    // standard error.
    const std::vector<std::pair<std::string, std::size_t>> noRawControls{{"\x1b", 0}, {"\xc2\x9b", 0}};
    const auto withNoRawControls = [&](std::vector<std::pair<std::string, std::size_t>> texts) {
        texts.insert(texts.end(), noRawControls.begin(), noRawControls.end());
        return texts;
    };
    const auto savedConnection = [](const std::filesystem::path& home) {
        // A saved record that is enabled for all projects, without notes, with a 64-character
        // credential.
        PrivateFiles::write(ConnectionRecord{true, std::string(64, 'c'), BridgeScope{true, {}, false}},
                            home / ".local" / "share" / "Brelm" / "ClaudeBridge");
    };
    // The cause is said once, with its detail; what fails because of it says
    // so in a line of its own, and no line asks to reconnect.
    const auto libraryWithoutItems = [&](const std::filesystem::path& home, const std::filesystem::path& library) {
        savedConnection(home);
        // A library.json without "items": parseLibrary's requiredArray throws "missing key".
        brelm::testing::writeFile(library / "library.json", R"({"timeZone": "UTC", "projects": []})");
    };
    // Each text once: the cause with its detail, and the failed restore in a line of its own. No
    // line mentions reconnecting.
    const std::vector<std::pair<std::string, std::size_t>> libraryWithoutItemsTexts{
        {"brelm-host: the library in <library> cannot be served: <library>/library.json: missing key \"items\"\n", 1},
        {"missing key", 1},
        {"brelm-host: the saved connection was not restored: the library cannot be served\n", 1},
        {"Reconnect", 0}};
    // In the group-mode case the mode message comes four times: once when the host starts and
    // tries the saved connection, and once for each of the three commands.
    const Case cases[] = {
        {"an unknown project at start",
         {"--enable", "P9"},
         {},
         1,
         {{"brelm-host: --enable: no project has the id P9\n", 1}}},
        {"unknown projects in a command",
         {},
         {{"enable zeta,P9," + roadmap + ",alpha,mid", invalid}},
         0,
         {{"brelm-host: no projects have the ids P9, alpha, mid, zeta\n", 1}}},
        {"lines that are no command",
         {},
         {{"frobnicate", invalid}, {"enable all notes extra", invalid}, {"", invalid}, {"fr\x01\xff now", invalid}},
         0,
         {{"brelm-host: \"frobnicate\" is no command; the commands are:\n", 1},
          {"brelm-host: \"fr\\x01\\xff\" is no command; the commands are:\n", 1},
          {"brelm-host: an empty line is no command; the commands are:\n", 1},
          {"\n  scope all|none|ID[,ID...] [notes]\n", 3},
          {"brelm-host: \"enable all notes extra\" does not fit the form enable all|ID[,ID...] [notes]\n", 1}}},
        {"a library folder that does not exist",
         {"--library", "/nonexistent"},
         {{"status", "ok"}},
         0,
         {{"brelm-host: the library folder /nonexistent does not exist or is no directory\n", 1}}},
        {"a library folder without its library.json",
         {"--library", "<home>"},
         {{"status", "ok"}},
         0,
         {{"brelm-host: the library in <home> cannot be served: <home>/library.json cannot be read: No such file or "
           "directory\n",
           1}}},
        {"a private directory open to the group",
         {},
         {{"enable all", unsafe}, {"restore", unsafe}, {"disconnect", unsafe}},
         0,
         {{"brelm-host: the saved connection was not restored: " +
               std::string(message(BridgeFailure::unsafeConfiguration)),
           1},
          {"brelm-host: <private> has mode 0770" + mustBePrivate + "0700 and belong to the current user (uid <uid>)\n",
           4}},
         "",
         0770},
        {"a connection record open to others",
         {},
         {{"restore", unsafe}},
         0,
         {{"brelm-host: <private>/connection.json has mode 0644" + mustBePrivate + "0600", 2}},
         "",
         0700,
         0644},
        {"a socket path too long",
         {},
         {{"enable all", failureLine(BridgeFailure::unavailable)}},
         0,
         {{"brelm-host: the socket path <private>/bridge.sock is too long: <socket bytes> bytes with its terminating "
           "zero, over the limit of 104\n",
           1}},
         std::string(80, 'h')},
        // A probe that fails says why, and so does a command for a connection that is off.
        {"a readiness check with nothing serving, and commands while off",
         {"--enable", "all"},
         {{"shutdown", "ok"},
          {"check", failureLine(BridgeFailure::unavailable)},
          {"disconnect", "ok"},
          {"check", failureLine(BridgeFailure::off)},
          {"scope all", failureLine(BridgeFailure::off)}},
         0,
         {{"brelm-host: check: unavailable: stat <private>/bridge.sock: No such file or directory\n", 1},
          {"brelm-host: check: off: the connection is off\n", 1},
          {"brelm-host: the connection is off\n", 1}}},
        // A listing reports the missing metadata as a read issue and does not fail.
        {"a recording without its metadata.json",
         {"--library", "<library>", "--enable", "all"},
         {},
         0,
         {{"brelm-host: get_item: readError: <library>/items/call/" + sync +
               "/metadata.json cannot be read: No such file or directory\n",
           2},
          {"list_items", 0}},
         "",
         {},
         {},
         [&](const std::filesystem::path& library) {
             // Each get_item fails with readError and says so, two requests giving two lines,
             // while list_items still succeeds and writes nothing.
             std::filesystem::remove(library / "items" / "call" / sync / "metadata.json");
         },
         {{"get_item", getSync, BridgeFailure::readError},
          {"list_items", {}, {}},
          {"get_item", getSync, BridgeFailure::readError}}},
        {"a metadata.json that is a directory",
         {"--library", "<library>", "--enable", "all"},
         {},
         0,
         {{"brelm-host: get_item: readError: <library>/items/call/" + sync +
               "/metadata.json is not a regular file\n",
           1}},
         "",
         {},
         {},
         [&](const std::filesystem::path& library) {
             const std::filesystem::path file = library / "items" / "call" / sync / "metadata.json";
             std::filesystem::remove(file);
             // A directory at the metadata path is refused as not a regular file rather than read.
             std::filesystem::create_directory(file);
         },
         {{"get_item", getSync, BridgeFailure::readError}}},
        {"a library.json rewritten as bad JSON",
         {"--library", "<library>", "--enable", "all"},
         {},
         0,
         {{"brelm-host: list_projects: readError: <library>/library.json: [json.exception.parse_error.101] parse error "
           "at line 2, column 3: ",
           1}},
         "",
         {},
         {},
         [](const std::filesystem::path& library) {
             // Written after the host has started, so it is met on a later reload and reported
             // after list_projects with the parser's position.
             brelm::testing::writeFile(library / "library.json", "{\"timeZone\": \"UTC\",\n  ]");
         },
         {{"list_projects", {}, BridgeFailure::readError}}},
        {"a library.json whose zone the database lacks",
         {"--library", "<library>", "--enable", "all"},
         {},
         0,
         {{"brelm-host: list_items: readError: <library>/library.json: unknown time zone: Mars/Olympus_Mons (", 1}},
         "",
         {},
         {},
         [](const std::filesystem::path& library) { setLibraryZone(library, "Mars/Olympus_Mons"); },
         {{"list_items", {}, BridgeFailure::readError}}},
        // Whatever a client sends stays on one line.
        {"a request of another API version",
         {"--enable", "all"},
         {},
         0,
         {{"brelm-host: he\\x0allo: incompatible: the request is for bridge API version 2; this host speaks "
           "version 1\n",
           1}},
         "",
         {},
         {},
         {},
         {{"he\nllo", {}, BridgeFailure::incompatible, 2}}},
        {"a library being moved",
         {"--library", "<library>", "--enable", "all"},
         {},
         0,
         {{"brelm-host: search_items: moving: the library is being moved\n", 1}},
         "",
         {},
         {},
         [](const std::filesystem::path& library) { brelm::testing::writeFile(library / ".moving", ""); },
         {{"search_items", {{"query", JSON("roadmap")}}, BridgeFailure::moving}}},
        {"a library path holding controls",
         {"--library", "<home>/" + controls},
         {{"enable all", failureLine(BridgeFailure::readError)}},
         0,
         withNoRawControls(
             {{"brelm-host: the library folder <home>/" + controlsShown + " does not exist or is no directory\n", 1},
              {"brelm-host: <home>/" + controlsShown + "/library.json cannot be read: No such file or directory\n",
               1}})},
        {"an unknown argument holding controls",
         {"--" + controls},
         {},
         2,
         withNoRawControls({{"brelm-host: unknown argument --" + controlsShown + "\nusage: brelm-host ", 1}})},
        {"a project id holding controls at start",
         {"--enable", controls},
         {},
         1,
         withNoRawControls({{"brelm-host: --enable: no project has the id " + controlsShown + "\n", 1}})},
        {"a project id holding controls in a command",
         {},
         {{"enable P\x1b[7m\xc2\x9b", invalid}},
         0,
         withNoRawControls({{"brelm-host: no project has the id P\\x1b[7m\\xc2\\x9b\n", 1}})},
        {"a private directory open to the group, below a home holding controls",
         {},
         {{"enable all", unsafe}},
         0,
         withNoRawControls(
             {{"brelm-host: <shown private> has mode 0770" + mustBePrivate + "0700 and belong to the current user (uid "
               "<uid>)\n",
               2}}),
         controls,
         0770,
         {},
         {},
         {},
         controlsShown},
        {"a socket path too long, below a home holding controls",
         {},
         {{"enable all", failureLine(BridgeFailure::unavailable)}},
         0,
         withNoRawControls({{"brelm-host: the socket path <shown private>/bridge.sock is too long: <socket bytes> "
                             "bytes with its terminating zero, over the limit of 104\n",
                             1}}),
         std::string(70, 'h') + controls,
         {},
         {},
         {},
         {},
         std::string(70, 'h') + controlsShown},
        // Said at start, though the host runs on as before, and again by `enable`.
        {"a private directory that cannot be made",
         {},
         {{"enable all", failureLine(BridgeFailure::readError)}},
         0,
         withNoRawControls({{"brelm-host: the private directory <shown private> cannot be made: mkdir <shown "
                             "home>/.local/share: Not a directory\n",
                             1},
                            {"brelm-host: mkdir <shown home>/.local/share: Not a directory\n", 1}}),
         controls,
         {},
         {},
         {},
         {},
         controlsShown,
         [](const std::filesystem::path& home, const std::filesystem::path&) {
             // A regular file at <home>/.local makes creating the private directory fail with Not
             // a directory, both at start and again for enable.
             std::filesystem::create_directories(home);
             brelm::testing::writeFile(home / ".local", "");
         }},
        {"a library.json without items and a saved connection",
         {"--library", "<library>"},
         {{"status", "ok"}},
         0,
         libraryWithoutItemsTexts,
         "",
         {},
         {},
         {},
         {},
         "",
         libraryWithoutItems},
        {"a library.json without items, a saved connection and --enable",
         {"--library", "<library>", "--enable", "all"},
         {},
         1,
         [&] {
             // The same texts plus the refusal of --enable; this case expects exit status 1
             // instead of 0.
             auto texts = libraryWithoutItemsTexts;
             texts.push_back({"brelm-host: --enable: the library cannot be served\n", 1});
             return texts;
         }(),
         "",
         {},
         {},
         {},
         {},
         "",
         libraryWithoutItems},
        {"a library.json that is a socket",
         {"--library", "<library>"},
         {{"enable all", failureLine(BridgeFailure::readError)}},
         0,
         {{"brelm-host: the library in <library> cannot be served: <library>/library.json is not a regular file\n", 1},
          {"brelm-host: <library>/library.json is not a regular file\n", 1}},
         "",
         {},
         {},
         {},
         {},
         "",
         [](const std::filesystem::path&, const std::filesystem::path& library) {
             // A socket in place of library.json is refused as not a regular file, once when the
             // host starts and once for enable.
             std::filesystem::remove(library / "library.json");
             brelm::testing::makeSocketFile(library / "library.json");
         }},
    };
    for (const Case& c : cases) {
        TempDir folder;
        // homeBelow lengthens the path: 80 characters of 'h' push the socket path past the
        // 104-byte limit.
        const std::filesystem::path home = c.homeBelow.empty() ? folder.path() : folder.path() / c.homeBelow;
        const std::filesystem::path directory = home / ".local" / "share" / "Brelm" / "ClaudeBridge";
        if (c.privateDirectoryMode) {
            std::filesystem::create_directories(directory);
            ASSERT_EQ(::chmod(directory.c_str(), *c.privateDirectoryMode), 0);
        }
        if (c.recordMode) {
            brelm::testing::writeFile(directory / "connection.json", "{}");
            ASSERT_EQ(::chmod((directory / "connection.json").c_str(), *c.recordMode), 0);
        }
        TempDir library;
        copySampleLibrary(library);
        // Setup order: private directory and record modes first, then the library copy and
        // `before`, all before the host starts.
        if (c.before) c.before(home, library.path());
        const std::filesystem::path shownHome = folder.path() / c.homeBelowShown;
        std::vector<std::string> arguments;
        // Placeholders in the arguments are filled with the real paths; the expected texts are
        // filled only after the run.
        for (const std::string& argument : c.arguments) arguments.push_back(filledIn(argument, home, library.path()));

        HostChild host(arguments, home, HostChild::Errors::captured);
        // Requests need a serving host, so cases with requests wait for the waiting status first;
        // the others start sending commands at once.
        if (!c.requests.empty()) {
            ASSERT_TRUE(host.awaitStatus("Waiting for Claude")) << c.name;
        }
        // The change comes after the host has started, so the host started with the good library
        // and meets the change on a later request.
        if (c.changeLibrary) c.changeLibrary(library.path());
        for (const Request& request : c.requests) {
            const std::string answer = answerLine(directory, request.method, request.params, request.version);
            if (request.failure) {
                // A failure must be exactly the encoded failure reply: the detail goes only to
                // standard error.
                EXPECT_EQ(answer, BridgeReply::withFailure(*request.failure).encoded())
                    << c.name << ": " << request.method;
            } else {
                EXPECT_TRUE(BridgeReply::decode(answer).result) << c.name << ": " << request.method;
            }
        }
        for (const auto& [command, answer] : c.commands) {
            host.send(command);
            EXPECT_EQ(host.answer(), answer) << c.name << ": " << command;
        }
        // Closing input ends any host that still runs, so its exit status can be checked.
        host.closeInput();
        EXPECT_EQ(host.exitStatus(), c.exitStatus) << c.name;
        // Read after the exit, so the captured standard error is complete.
        const std::string errors = host.errorOutput();
        for (const auto& [text, count] : c.errorTexts) {
            // Counts occurrences, so a count of 0 asserts that a text is absent. The expected text
            // is filled in with the shown home for the escaped spellings.
            EXPECT_EQ(occurrences(errors, filledIn(text, home, library.path(), shownHome)), count)
                << c.name << ": " << text << "\nin:\n" << errors;
        }
    }
}

}  // namespace
}  // namespace brelm::host
