// The built brelm-claude as a host starts it: HOME in a fresh folder, with no
// host application serving or with one served from this process.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include "TestSupport.hpp"
#include "brelm/JSON.hpp"
#include "brelm/PrivateFiles.hpp"
#include "brelm/Protocol.hpp"
#include "brelm/UniqueFd.hpp"
#include "brelm/UnixBridge.hpp"
#include "mcp/Limits.hpp"
#include "support/ChildProcess.hpp"

namespace brelm {
namespace {

using testing::ChildProcess;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool runsUnderSanitizers = true;
#else
constexpr bool runsUnderSanitizers = false;
#endif

// Under AddressSanitizer a process's resident memory holds the sanitizer's shadow and the freed
// blocks it keeps back to catch late uses (256 MiB of them by default); under ThreadSanitizer, its
// shadow of every byte touched. Those figures say nothing of the extension's own use.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool residentMemoryIsTheExtensionsOwn = false;
#else
constexpr bool residentMemoryIsTheExtensionsOwn = true;
#endif

ChildProcess::Options isolated(const testing::TempDir& home) {
    ChildProcess::Options options;
    options.environment = {{"HOME", home.path().string()}, {"XDG_DATA_HOME", std::nullopt}};
    return options;
}

std::string request(const JSON& id, const std::string& method, JSON params = JSONObject{}) {
    return JSON(JSONObject{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}).write() +
           "\n";
}

// The response of each line of `output`, in order.
std::vector<JSON> responsesIn(const std::string& output) {
    std::vector<JSON> responses;
    std::size_t start = 0;
    for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
        responses.push_back(JSON::parse(output.substr(start, end - start)));
    }
    EXPECT_EQ(start, output.size()) << "output ends inside a line";
    return responses;
}

// Responses by id (ids are texts in these tests).
std::map<std::string, JSON> responsesById(const std::string& output) {
    std::map<std::string, JSON> responses;
    for (const JSON& response : responsesIn(output)) {
        const JSON& id = response.object()->at("id");
        responses.emplace(id.isNull() ? "null" : *id.string(), response);
    }
    return responses;
}

JSON field(const JSON& value, std::initializer_list<const char*> path) {
    JSON current = value;
    for (const char* key : path) {
        JSON member = current.object()->at(key);  // copied out first: `current` owns it
        current = std::move(member);
    }
    return current;
}

// The Brelm application for an extension whose HOME is `home`, served as the
// application serves: one connection at a time, with the application's
// backlog. It answers every tool call with an object and counts them, or
// holds each one open unanswered until it is destroyed. (Its own loop, without
// a thread per request, keeps thousands of calls quick.) A call whose "id"
// argument names one of `answers` is answered with that.
class ServingHost {
public:
    enum class ToolCalls { answered, heldOpen };

    explicit ServingHost(const testing::TempDir& home, ToolCalls toolCalls = ToolCalls::answered,
                         std::map<std::string, JSON> answers = {})
        : toolCalls_(toolCalls), answers_(std::move(answers)) {
        const std::filesystem::path directory = home.path() / ".local" / "share" / "Brelm" / "ClaudeBridge";
        credential_ = BridgeProtocol::randomToken();
        BridgeScope everything;
        everything.allRecordings = true;
        PrivateFiles::write(ConnectionRecord{.enabled = true, .credential = credential_, .scope = everything},
                            directory);
        const std::filesystem::path socketPath = directory / PrivateFiles::socketFileName;
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socketPath.native().copy(address.sun_path, sizeof address.sun_path - 1);
        if (!listener_ || ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::chmod(socketPath.c_str(), 0600) != 0 || ::listen(listener_.get(), UnixBridgeServer::listenBacklog) != 0) {
            throw std::system_error(errno, std::generic_category(), "host socket");
        }
        serving_ = std::thread([this] { serve(); });
    }
    ~ServingHost() {
        stopped_ = true;
        serving_.join();
    }
    int toolCalls() const { return toolCallCount_; }

private:
    void serve() {
        while (!stopped_) {
            pollfd entry{listener_.get(), POLLIN, 0};
            if (::poll(&entry, 1, 20) != 1) continue;
            UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (connection) answer(std::move(connection));
        }
    }
    void answer(UniqueFd connection) {
        const int fd = connection.get();
        std::string line;
        char byte;
        while (::read(fd, &byte, 1) == 1 && byte != '\n') line.push_back(byte);
        std::optional<BridgeRequest> request;
        try {
            request = BridgeRequest::decode(line);
        } catch (const std::exception&) {
            return;  // the extension sends nothing else; closing without a reply is its `unavailable`
        }
        if (request->method() != "health") {
            ++toolCallCount_;
            if (toolCalls_ == ToolCalls::heldOpen) {
                held_.push_back(std::move(connection));  // closed unanswered with the host: `unavailable`
                return;
            }
        }
        const std::string reply = (request->credential() == credential_ ? BridgeReply::withResult(answerOf(*request))
                                                                         : BridgeReply::withFailure(BridgeFailure::off))
                                      .encoded() +
                                  "\n";
        [[maybe_unused]] const ssize_t sent = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }

    JSON answerOf(const BridgeRequest& request) const {
        const auto id = request.params().find("id");
        if (id != request.params().end() && id->second.string() != nullptr) {
            const auto answer = answers_.find(*id->second.string());
            if (answer != answers_.end()) return answer->second;
        }
        return JSONObject{{"served", request.method()}};
    }

    const ToolCalls toolCalls_;
    const std::map<std::string, JSON> answers_;
    std::string credential_;
    UniqueFd listener_;
    std::vector<UniqueFd> held_;  // the serving thread's alone
    std::atomic<bool> stopped_{false};
    std::atomic<int> toolCallCount_{0};
    std::thread serving_;
};

// The most threads and descriptors a running process held while it was watched.
class ResourceWatch {
public:
    explicit ResourceWatch(pid_t pid)
        : watcher_([this, pid] {
              const std::string proc = "/proc/" + std::to_string(pid);
              while (!done_) {
                  peakThreads_ = std::max(peakThreads_.load(), entries(proc + "/task"));
                  peakDescriptors_ = std::max(peakDescriptors_.load(), entries(proc + "/fd"));
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {}
    ~ResourceWatch() { stop(); }
    void stop() {
        done_ = true;
        if (watcher_.joinable()) watcher_.join();
    }
    int peakThreads() const { return peakThreads_; }
    int peakDescriptors() const { return peakDescriptors_; }

private:
    static int entries(const std::string& folder) {
        std::error_code error;
        std::filesystem::directory_iterator walk(folder, error);
        return error ? 0 : static_cast<int>(std::distance(walk, std::filesystem::directory_iterator()));
    }
    std::atomic<bool> done_{false};
    std::atomic<int> peakThreads_{0};
    std::atomic<int> peakDescriptors_{0};
    std::thread watcher_;
};

std::string toolCall(int id) {
    return request(id, "tools/call", JSONObject{{"name", "list_items"}, {"arguments", JSONObject{{"n", id}}}});
}

std::string resultText(const JSON& response) {
    return *field(response, {"result", "content"}).array()->at(0).object()->at("text").string();
}

TEST(ExtensionProcess, ServesManyPipelinedCallsWithBoundedThreadsAndDescriptors) {
    std::signal(SIGPIPE, SIG_IGN);
    // Far more calls than the extension takes in at once (64 waiting lines). Under the sanitizers,
    // where it runs many times slower, a fifth as many still passes the bounds below were a thread
    // or a descriptor kept for each call.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr int calls = 2000;
#else
    constexpr int calls = 10000;
#endif
    testing::TempDir home;
    ServingHost host(home);
    ChildProcess extension(BRELM_CLAUDE_PATH, isolated(home));
    ResourceWatch watch(extension.pid());
    extension.write(request("init", "initialize"));
    ASSERT_TRUE(extension.readLine());

    // Written all at once while the answers are read: the extension must not take them all in at once.
    std::thread client([&] {
        std::string all;
        for (int id = 0; id < calls; ++id) all += toolCall(id);
        extension.write(all);
    });
    std::vector<bool> answered(calls, false);
    int errors = 0;
    for (int count = 0; count < calls; ++count) {
        const auto line = extension.readLine(std::chrono::seconds(60));
        if (!line) break;
        const JSON response = JSON::parse(*line);
        answered.at(static_cast<std::size_t>(*field(response, {"id"}).number())) = true;
        if (field(response, {"result", "isError"}) != JSON(false)) ++errors;
    }
    client.join();
    watch.stop();
    extension.closeInput();
    EXPECT_EQ(extension.wait(), 0);

    EXPECT_EQ(std::count(answered.begin(), answered.end(), true), calls);
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(host.toolCalls(), calls);
    EXPECT_LE(watch.peakThreads(), 64);
    EXPECT_LE(watch.peakDescriptors(), 128);
}

// The most memory the process has had resident (VmHWM), as the kernel counts it.
std::size_t peakResidentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6)) * 1024;
    }
    throw std::runtime_error("no VmHWM for process " + std::to_string(pid));
}

// A JSON array of zeros that takes about `bytes`: cheap to send, and each zero a whole value once
// parsed.
std::string zeros(std::size_t bytes) {
    std::string text(bytes | 1, '0');
    for (std::size_t i = 1; i < text.size(); i += 2) text[i] = ',';
    return "[" + text + "]";
}

// A request line whose params hold `numbers`, as the arguments of a tool call or as a member.
std::string numbersLine(const std::string& id, const std::string& method, const std::string& numbers) {
    const std::string params = method == "tools/call"
                                   ? R"({"name":"list_items","arguments":{"a":)" + numbers + "}}"
                                   : R"({"a":)" + numbers + "}";
    return R"({"jsonrpc":"2.0","id":")" + id + R"(","method":")" + method + R"(","params":)" + params + "}\n";
}

// A response as "id outcome": the error code, the number of tools listed, or the text of a tool result
// (its size alone when it is long).
std::string outcome(const JSON& response) {
    const JSONObject& members = *response.object();
    const std::string id = members.at("id").isNull() ? "null" : *members.at("id").string();
    if (members.contains("error")) return id + " " + field(response, {"error", "code"}).write();
    const JSONObject& result = *members.at("result").object();
    if (result.contains("tools")) return id + " " + std::to_string(result.at("tools").array()->size()) + " tools";
    const std::string text = resultText(response);
    return id + " " + (text.size() > 200 ? std::to_string(text.size()) + " bytes of text" : text);
}

// The outcome() of each response of a line's answer, each member's of a batch's.
std::vector<std::string> outcomesOf(const JSON& answer) {
    if (!answer.array()) return {outcome(answer)};
    std::vector<std::string> each;
    for (const JSON& response : *answer.array()) each.push_back(outcome(response));
    return each;
}

// Returns once `done` holds, or once process `pid` has done no work (testing::workedNanoseconds) for
// a while: it waits, for room or for its output to be read, and takes in nothing more for now.
void untilIdleOr(pid_t pid, const std::function<bool()>& done) {
    constexpr std::chrono::milliseconds step{250};
    // Far longer than a working process goes without work on a shared machine.
    constexpr std::chrono::seconds idle{2};
    std::optional<unsigned long long> worked = testing::workedNanoseconds(pid);
    for (auto still = std::chrono::milliseconds::zero(); worked && !done() && still < idle;) {
        std::this_thread::sleep_for(step);
        const std::optional<unsigned long long> now = testing::workedNanoseconds(pid);
        if (!now) return;  // it has ended
        if (*now - *worked < testing::ProgressWait::workThatCounts) {
            still += step;
        } else {
            still = std::chrono::milliseconds::zero();
            worked = now;
        }
    }
}

TEST(ExtensionProcess, KeepsItsMemoryWithinBudgetWhateverTheLinesHold) {
    std::signal(SIGPIPE, SIG_IGN);
    constexpr std::size_t maxPeakResident = 112 * 1024 * 1024;
    // Lines that are read and parsed: each holds about 7 MiB once parsed, so thirty would pass that
    // peak were they all taken in at once; under the sanitizers, which run many times slower and
    // where no peak is measured, fewer fill the budget as well.
    constexpr int parsedLines = residentMemoryIsTheExtensionsOwn ? 30 : 12;
    // Lines past the limit: skipped unread and answered as parse errors.
    constexpr int overlongLines = residentMemoryIsTheExtensionsOwn ? 100 : 20;
    const std::size_t nearLineLimit = mcp::Limits{}.maxLineBytes - 1024;
    const std::string invalidRequest(message(BridgeFailure::invalidRequest));

    // Batches of tool calls with large answers: more than the workers take at once. A peak figure
    // means something only where resident memory is the extension's own; under the sanitizers,
    // which run many times slower, a flood of a batch or two with each kind of line finds the same
    // faults.
    constexpr int largeAnswerBatches = residentMemoryIsTheExtensionsOwn ? 20 : 1;
    constexpr int mixedBatches = residentMemoryIsTheExtensionsOwn ? 24 : 2;
    // Calls in each of those batches: under the sanitizers, whose every call takes seconds, fewer.
    constexpr int callsPerBatch = residentMemoryIsTheExtensionsOwn ? 64 : 24;
    // Answers big enough to fill the output pipe, left unread while the rest comes in.
    constexpr int fillers = 20;
    std::string filling;
    for (int i = 0; i < fillers; ++i) filling += request("f" + std::to_string(i), "tools/list");

    struct Case {
        std::string name;
        std::vector<std::string> lines;
        std::multiset<std::string> expected;  // outcome() of each response after the fillers
        std::map<std::string, JSON> hostAnswers = {};  // by the "id" argument; no host when none
    };
    std::vector<Case> cases;
    {
        std::string batch = "[";
        for (int id = 0; batch.size() < nearLineLimit - 100; ++id) {
            if (id > 0) batch += ",";
            batch += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/list"})";
        }
        cases.push_back({"a batch near the line limit", {batch + "]\n"}, {"null -32600"}});
    }
    const std::string parsedNumbers = zeros(nearLineLimit - 200), overlongNumbers = zeros(660000);
    for (const std::string method : {"tools/list", "tools/call"}) {
        Case parsed{"lines near the limit of small numbers to " + method, {}, {}};
        Case overlong{"lines of 660 kB of small numbers to " + method, {}, {}};
        for (int i = 0; i < parsedLines; ++i) {
            const std::string id = "n" + std::to_string(i);
            parsed.lines.push_back(numbersLine(id, method, parsedNumbers));
            parsed.expected.insert(id + (method == "tools/call" ? " " + invalidRequest : " 4 tools"));
        }
        for (int i = 0; i < overlongLines; ++i) {
            overlong.lines.push_back(numbersLine("n" + std::to_string(i), method, overlongNumbers));
            overlong.expected.insert("null -32700");
        }
        cases.push_back(std::move(parsed));
        cases.push_back(std::move(overlong));
    }

    {
        // Batches of calls whose answers take nearly all the room there is, each answer held as a
        // parsed value of that many numbers on the way: an answer of `fits` small numbers makes a
        // result that just fits, and one of `large` a reply that just fits, whose result does not.
        const auto numbersAnswer = [](std::size_t count) {
            return JSON(JSONObject{{"evidence", JSONObject{{"participants", JSON::parse(zeros(2 * count - 1))}}},
                                   {"coverage", JSONObject{{"complete", true}}}});
        };
        const std::string tooLarge(message(BridgeFailure::responseTooLarge));
        // Of 64 calls, the results that fit fill the batch's answer to nearly 4 MiB, taken in turn
        // with the replies that are too large, which go on while it is nearly full; nothing is replaced.
        const auto batchOf = [&](const std::string& batchId, std::multiset<std::string>& expected,
                                 const std::string& fitting) {
            std::string batch = "[";
            for (int i = 0; i < callsPerBatch; ++i) {
                const bool fits = i < 32 && i % 2 == 1;
                const std::string id = batchId + std::to_string(i);
                batch += std::string(i > 0 ? "," : "") + R"({"jsonrpc":"2.0","id":")" + id +
                         R"(","method":"tools/call","params":{"name":"get_item","arguments":{"id":")" +
                         (fits ? "fits" : "large") + R"("}}})";
                expected.insert(id + " " + (fits ? fitting : tooLarge));
            }
            return batch + "]\n";
        };
        const auto bytesOfText = [&](std::size_t numbers) {
            return std::to_string(numbersAnswer(numbers).data().size()) + " bytes of text";
        };

        Case largeAnswers{"batches of calls with answers of 60,000 and 130,000 numbers",
                          {},
                          {},
                          {{"fits", numbersAnswer(60000)}, {"large", numbersAnswer(130000)}}};
        for (int line = 0; line < largeAnswerBatches; ++line) {
            largeAnswers.lines.push_back(batchOf("", largeAnswers.expected, bytesOfText(60000)));
        }
        cases.push_back(std::move(largeAnswers));

        // The same with answers as large as they go, and between the batches the largest lines
        // each kind of worker takes: a list whose params hold 125,000 numbers after every second
        // batch, and a tool call that goes to the host with such a member unused after every fourth
        // and the last.
        Case mixed{"batches of calls with answers of 65,000 and 130,800 numbers between large lines",
                   {},
                   {},
                   {{"fits", numbersAnswer(65000)}, {"large", numbersAnswer(130800)}}};
        const std::string unused = zeros(250000);
        for (int line = 0; line < mixedBatches; ++line) {
            const std::string batchId = "b" + std::to_string(line) + ".";
            mixed.lines.push_back(batchOf(batchId, mixed.expected, bytesOfText(65000)));
            if (line % 2 == 1) {
                mixed.lines.push_back(numbersLine(batchId + "list", "tools/list", unused));
                mixed.expected.insert(batchId + "list 4 tools");
            }
            if (line % 4 == 3 || line + 1 == mixedBatches) {
                mixed.lines.push_back(R"({"jsonrpc":"2.0","id":")" + batchId +
                                      R"(call","method":"tools/call","params":{"name":"get_item","arguments":{"id":"plain"},"unused":)" +
                                      unused + "}}\n");
                mixed.expected.insert(batchId + R"(call {"served":"get_item"})");
            }
        }
        cases.push_back(std::move(mixed));
    }

    for (const Case& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        testing::TempDir home;
        std::optional<ServingHost> host;
        if (!c.hostAnswers.empty()) host.emplace(home, ServingHost::ToolCalls::answered, c.hostAnswers);
        ChildProcess extension(BRELM_CLAUDE_PATH, isolated(home));
        // Waits as long as the extension works: under the sanitizers on a shared machine one batch's
        // answer alone may take minutes.
        // Each wait lasts as long as the extension keeps working, and gives up once it has stalled.
        constexpr std::chrono::seconds stall{60};
        extension.write(request("init", "initialize", JSONObject{{"protocolVersion", "2025-03-26"}}));
        ASSERT_TRUE(extension.readLine(stall)) << c.name;
        std::atomic<std::size_t> written = 0;
        std::thread client([&] {
            try {
                extension.write(filling);
                for (const std::string& line : c.lines) {
                    extension.write(line);
                    ++written;
                }
            } catch (const std::system_error&) {
                // an extension that stopped progressing has been ended
            }
        });
        // Nobody reads the answers until the extension has taken in all it will: it takes no more
        // input, or has taken all of it.
        untilIdleOr(extension.pid(), [&] { return written == c.lines.size(); });

        std::multiset<std::string> outcomes;
        while (outcomes.size() < c.expected.size()) {
            const auto line = extension.readLine(stall);
            if (!line) break;
            for (const std::string& seen : outcomesOf(JSON::parse(*line))) {
                if (!seen.starts_with('f')) outcomes.insert(seen);
            }
        }
        if (outcomes.size() < c.expected.size()) ::kill(extension.pid(), SIGKILL);  // it stopped progressing
        client.join();
        // It lives on: a request after the flood is answered.
        extension.write(request("after", "ping"));
        EXPECT_EQ(extension.readLine(stall), R"({"id":"after","jsonrpc":"2.0","result":{}})") << c.name;
        const std::size_t peak = peakResidentBytes(extension.pid());
        extension.closeInput();
        EXPECT_EQ(extension.wait(stall), 0) << c.name;
        EXPECT_EQ(outcomes, c.expected) << c.name;
        if (residentMemoryIsTheExtensionsOwn) {
            EXPECT_LT(peak, maxPeakResident) << c.name;
        }
        std::printf("[ peak     ] %s: %.1f MiB in %.0f s\n", c.name.c_str(), static_cast<double>(peak) / (1024 * 1024),
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
}

// A response as "id code", or "id ok" for a result.
std::string idAndCode(const JSON& response) {
    const JSONObject& members = *response.object();
    const std::string id = members.at("id").isNull() ? "null" : *members.at("id").string();
    return id + " " + (members.contains("error") ? field(response, {"error", "code"}).write() : "ok");
}

TEST(ExtensionProcess, AnswersWhatNeedsNoHostAtOnceWhileToolCallsWaitOnIt) {
    const std::size_t waitingCalls = mcp::Limits{}.workers + 2;  // more than can run at once
    testing::TempDir home;
    std::optional<ServingHost> host(std::in_place, home, ServingHost::ToolCalls::heldOpen);
    ChildProcess extension(BRELM_CLAUDE_PATH, isolated(home));
    extension.write(request("init", "initialize"));
    ASSERT_TRUE(extension.readLine());
    for (std::size_t id = 0; id < waitingCalls; ++id) extension.write(toolCall(static_cast<int>(id)));
    while (host->toolCalls() < static_cast<int>(mcp::Limits{}.workers)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    const struct {
        std::string line;
        std::string expected;  // idAndCode()
    } cases[] = {
        {request("ping", "ping"), "ping ok"},
        {request("list", "tools/list"), "list ok"},
        {request("again", "initialize"), "again ok"},
        {request("none", "resources/list"), "none -32601"},
        {"{not json\n", "null -32700"},
        // Tool calls that are refused without the host; arguments may take 15,359 bytes.
        {request("unknown", "tools/call", JSONObject{{"name", "delete_item"}}), "unknown -32602"},
        {request("nameless", "tools/call"), "nameless -32602"},
        {request("list", "tools/call", JSONObject{{"name", "get_item"}, {"arguments", JSONArray{}}}), "list -32602"},
        {request("long", "tools/call",
                 JSONObject{{"name", "search_items"},
                            {"arguments", JSONObject{{"query", std::string(15359, 'q')}}}}),
         "long ok"},
    };
    for (const auto& c : cases) {
        extension.write(c.line);
        const auto line = extension.readLine(std::chrono::seconds(5));
        ASSERT_TRUE(line) << c.line;
        EXPECT_EQ(idAndCode(JSON::parse(*line)), c.expected) << c.line;
    }

    host.reset();  // the held calls end unanswered
    std::map<std::string, std::size_t> calls;  // by the text of their results
    for (std::size_t count = 0; count < waitingCalls; ++count) {
        const auto line = extension.readLine(std::chrono::seconds(10));
        if (!line) break;
        ++calls[resultText(JSON::parse(*line))];
    }
    extension.closeInput();
    EXPECT_EQ(extension.wait(), 0);
    const std::string unavailable(message(BridgeFailure::unavailable));
    EXPECT_EQ(calls, (std::map<std::string, std::size_t>{{unavailable, waitingCalls}}));
}

TEST(ExtensionProcess, ShowsItsOwnLackOfDescriptorsAsUnavailableNeverAsAContentError) {
    const std::string unavailable(message(BridgeFailure::unavailable));
    const struct {
        unsigned long limit;
        int calls;
        std::string expected;  // the text of every call
    } cases[] = {
        {64, 1000, R"({"served":"list_items"})"},
        // Descriptors 0 to 2, and one left for loading the program: none for a call.
        {4, 20, unavailable},
    };
    for (const auto& c : cases) {
        // The sanitizers' runtime checks take descriptors of their own (a pipe to probe memory), so
        // under them a process that has none left is reported before its own code can answer.
        if (c.limit < 64 && runsUnderSanitizers) continue;
        testing::TempDir home;
        ServingHost host(home);
        ChildProcess::Options options = isolated(home);
        options.descriptorLimit = c.limit;
        ChildProcess extension(BRELM_CLAUDE_PATH, options);
        extension.write(request("init", "initialize"));
        ASSERT_TRUE(extension.readLine());
        std::thread client([&] {
            std::string all;
            for (int id = 0; id < c.calls; ++id) all += toolCall(id);
            extension.write(all);
            extension.closeInput();
        });
        std::map<std::string, int> texts;
        for (int count = 0; count < c.calls; ++count) {
            const auto line = extension.readLine(std::chrono::seconds(30));
            if (!line) break;
            ++texts[resultText(JSON::parse(*line))];
        }
        client.join();
        EXPECT_EQ(extension.wait(), 0) << c.limit;
        EXPECT_EQ(texts, (std::map<std::string, int>{{c.expected, c.calls}})) << c.limit;
    }
}

TEST(ExtensionProcess, WaitsOnNonBlockingStandardDescriptors) {
    testing::TempDir home;
    ChildProcess::Options options = isolated(home);
    options.nonBlockingStdio = true;
    ChildProcess extension(BRELM_CLAUDE_PATH, options);
    // Nothing to read yet: the extension must wait for input, not take its absence for the end.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    extension.write(request("init", "initialize"));
    ASSERT_TRUE(extension.readLine());
    // Answers of several pipe buffers in all, left unread for a while.
    constexpr int lists = 60;
    std::string requests;
    for (int id = 0; id < lists; ++id) requests += request(std::to_string(id), "tools/list");
    extension.write(requests);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    extension.closeInput();

    std::map<std::string, JSON> responses = responsesById(extension.readRestOfOutput());
    EXPECT_EQ(extension.wait(), 0);
    ASSERT_EQ(responses.size(), static_cast<std::size_t>(lists));
    for (int id = 0; id < lists; ++id) {
        EXPECT_EQ(field(responses[std::to_string(id)], {"result", "tools"}).array()->size(), 4u) << id;
    }
}

TEST(ExtensionProcess, EndsLikeAtTheEndOfInputOnceItsOutputHasFailed) {
    testing::TempDir home;
    ChildProcess extension(BRELM_CLAUDE_PATH, isolated(home));
    extension.write(request("init", "initialize"));
    ASSERT_TRUE(extension.readLine());
    extension.closeOutput();
    extension.write(request("a", "ping"));  // its answer cannot be written
    // The input stays open: the failed output alone ends the extension.
    EXPECT_EQ(extension.wait(), 0);
    EXPECT_EQ(extension.readAllErrors(), "");
}

TEST(ExtensionProcess, ServesAHostSessionAndExitsCleanlyWhenInputEnds) {
    testing::TempDir home;
    ChildProcess extension(BRELM_CLAUDE_PATH, isolated(home));

    extension.write(request("early", "tools/list") + request("ping", "ping") +
                    request("init", "initialize", JSONObject{{"protocolVersion", "2025-03-26"}}));
    std::map<std::string, JSON> first;
    while (first.size() < 3) {
        const auto line = extension.readLine();
        ASSERT_TRUE(line);
        const JSON response = JSON::parse(*line);
        first.emplace(*response.object()->at("id").string(), response);
    }
    EXPECT_EQ(field(first["early"], {"error", "data", "detail"}), JSON("Server is not initialized"));
    EXPECT_EQ(field(first["early"], {"error", "code"}), JSON(-32600));
    EXPECT_EQ(field(first["ping"], {"result"}), JSON(JSONObject{}));
    EXPECT_EQ(field(first["init"], {"result", "protocolVersion"}), JSON("2025-03-26"));
    EXPECT_EQ(field(first["init"], {"result", "serverInfo"}),
              JSON(JSONObject{{"name", "brelm-claude"}, {"version", "0.3.5"}}));
    EXPECT_EQ(field(first["init"], {"result", "capabilities"}), JSON(JSONObject{{"tools", JSONObject{}}}));

    // Everything after this is written at once and the input closed straight away:
    // all of it must still be answered.
    extension.write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n" +
                    request("list", "tools/list", JSONObject{{"cursor", "x"}}) +
                    request("call", "tools/call", JSONObject{{"name", "list_items"}, {"arguments", JSONObject{}}}) +
                    request("unknown", "tools/call", JSONObject{{"name", "LIST_ITEMS"}}) +
                    request("nothing", "resources/list") + "{not json\n");
    extension.closeInput();

    std::map<std::string, JSON> rest = responsesById(extension.readRestOfOutput());
    EXPECT_EQ(extension.wait(), 0);
    EXPECT_EQ(extension.readAllErrors(), "");
    ASSERT_EQ(rest.size(), 5u);
    EXPECT_EQ(field(rest["list"], {"result", "tools"}).array()->size(), 4u);
    EXPECT_FALSE(field(rest["list"], {"result"}).object()->contains("nextCursor"));
    // No host serves: the connection is off.
    EXPECT_EQ(field(rest["call"], {"result", "isError"}), JSON(true));
    EXPECT_EQ(field(rest["call"], {"result", "content"}).array()->at(0).object()->at("text"),
              JSON("Enable the Claude Desktop connection in Brelm and choose allowed content."));
    EXPECT_EQ(field(rest["unknown"], {"error"}),
              JSON(JSONObject{{"code", -32602},
                              {"message", "Invalid params: Unknown read-only tool."},
                              {"data", JSONObject{{"detail", "Unknown read-only tool."}}}}));
    EXPECT_EQ(field(rest["nothing"], {"error", "code"}), JSON(-32601));
    EXPECT_EQ(field(rest["null"], {"error", "code"}), JSON(-32700));
}

TEST(ExtensionProcess, AnswersTextThatIsNotJSONAsAParseErrorWithoutAnId) {
    const std::string lines[] = {
        R"({"jsonrpc":"2.0","id":7,"method":"ping","x":NaN})",
        R"({"jsonrpc":"2.0","id":01,"method":"ping"})",
        R"({"jsonrpc":"2.0","id":+1,"method":"ping"})",
        R"({"jsonrpc":"2.0","id":7,"method":"ping","x":tru})",
        R"({"jsonrpc":"2.0","id":7,"method":"ping","x":"\q"})",
        "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\",\"x\":\"\x01\"}",
        "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\",\"x\":\"\xc3\x28\"}",
        R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"list_items","arguments":{"limit":01}}})",
    };
    testing::TempDir home;
    ChildProcess extension(BRELM_CLAUDE_PATH, isolated(home));
    extension.write(request("init", "initialize"));
    ASSERT_TRUE(extension.readLine());
    for (const std::string& line : lines) extension.write(line + "\n");
    extension.closeInput();

    std::vector<std::string> outcomes;
    for (const JSON& response : responsesIn(extension.readRestOfOutput())) outcomes.push_back(outcome(response));
    EXPECT_EQ(extension.wait(), 0);
    EXPECT_EQ(outcomes, std::vector<std::string>(std::size(lines), "null -32700"));
}

TEST(ExtensionProcess, ReportsAStartFailureOnStandardErrorOnly) {
    for (const bool stdinClosed : {false, true}) {
        testing::TempDir home;
        ChildProcess::Options options = isolated(home);
        options.closeStdin = stdinClosed;
        options.closeStdout = !stdinClosed;
        ChildProcess extension(BRELM_CLAUDE_PATH, options);
        EXPECT_EQ(extension.readAllErrors(), "Brelm Claude extension could not start.\n") << stdinClosed;
        EXPECT_EQ(extension.readRestOfOutput(), "") << stdinClosed;
        EXPECT_EQ(extension.wait(), 1) << stdinClosed;
    }
}

TEST(ExtensionProcess, OutlivesAHostThatStopsReadingItsOutput) {
    testing::TempDir home;
    ChildProcess extension(BRELM_CLAUDE_PATH, isolated(home));
    extension.write(request("init", "initialize"));
    ASSERT_TRUE(extension.readLine());
    extension.closeOutput();
    extension.write(request("a", "ping") + request("b", "tools/list"));
    extension.closeInput();
    EXPECT_EQ(extension.wait(), 0);  // not ended by SIGPIPE
    EXPECT_EQ(extension.readAllErrors(), "");
}

}  // namespace
}  // namespace brelm
