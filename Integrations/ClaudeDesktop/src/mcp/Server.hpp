#pragma once

// The MCP server: initialisation, "ping", and dispatch of every other request
// to the handler registered for its method, on a fixed pool of worker threads
// behind a queue bounded in lines and in the bytes their requests hold. Lines
// whose requests may wait (on another process, say) go to the pool; every
// other line goes to one worker of its own, so that it is answered at once
// however many requests wait.

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "brelm/JSON.hpp"
#include "mcp/BoundedQueue.hpp"
#include "mcp/JSONRPC.hpp"
#include "mcp/Limits.hpp"
#include "mcp/MemoryBudget.hpp"
#include "mcp/PresetError.hpp"
#include "mcp/StdioTransport.hpp"

namespace brelm::mcp {

// The revisions this server speaks, newest first; a client asking for another
// one is offered the newest.
inline constexpr const char* supportedProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

struct ServerSettings {
    std::string name;
    std::string version;
    std::string instructions;
    JSON capabilities = JSONObject{};
    // Refuse every request but "initialize" and "ping" until "initialize" has been answered.
    bool strict = true;
    Limits limits{};
};

class Server {
public:
    // Takes the request's "params" (an object, the handler's to keep or move
    // from) and returns the response's "result". Throws ProtocolError to answer
    // with that error; runs on a worker thread, possibly alongside other
    // handlers.
    using Handler = std::function<JSON(JSON params)>;

    // Whether a handler may keep its request waiting, on another process say.
    enum class Waiting { mayWait, never };

    // Of a handler that may wait: whether the request with these params may, decided cheaply as
    // the line is read, without waiting. A request that will not wait (one its handler refuses
    // at once, say) is answered with what needs no host, so that it never waits behind requests
    // that do.
    using WaitCheck = std::function<bool(const JSON& params)>;

    explicit Server(ServerSettings settings);
    // Waits for the reader and the workers: they use this object.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Before start() only. Without a check, every request of a handler that may wait may.
    void registerHandler(std::string method, Handler handler, Waiting waiting = Waiting::mayWait);
    void registerHandler(std::string method, Handler handler, WaitCheck mayWait);

    // Starts the workers and reading `transport`, each on a thread of its own.
    // Throws std::system_error or std::bad_alloc when a thread cannot be made,
    // with every thread it had made ended.
    void start(std::shared_ptr<StdioTransport> transport);

    // Returns once the input has ended and every request read before has
    // been answered (or its answer could not be written), or once the output
    // has failed and the workers have let go of what they held.
    void waitUntilCompleted();

    // Releases the transport; the server answers nothing more. Idempotent.
    void stop();

    // Handles one input line on the calling thread, without a transport: the
    // response line it makes (without the line feed), or nothing. Never on a
    // server that has been started.
    std::optional<std::string> answerLine(std::string_view line);

private:
    struct Registered {
        Handler handler;
        Waiting waiting;
        WaitCheck mayWait;  // of a handler that may wait; none: each request may
    };
    struct Request {
        std::string idText;
        std::string method;
        JSON params;
        bool admitted;  // false: refused because it arrived before initialisation
        // There was no memory to read it, or to write its refusal: it is answered with the error
        // for a request without memory, which needs none until it is written.
        bool unread = false;
    };
    // One message of a line: its response when that is known as the line is
    // read, or the request whose handling makes it.
    using Message = std::variant<std::string, Request>;
    // What one input line asks for; nothing to answer when it has no message.
    struct LineWork {
        bool batch = false;
        bool mayWait = false;  // a request of it may wait: it goes to the pool
        std::vector<Message> messages;
        std::size_t heldBytes = 0;  // by its messages, until they are answered
        MemoryBudget::Holding holding;  // counts them in the budget while it is read, waits and runs
    };
    // The queue's lanes.
    static constexpr std::size_t poolLane = 0;
    static constexpr std::size_t atOnceLane = 1;

    void readLoop() noexcept;
    std::optional<StdioTransport::Line> nextLine() noexcept;
    void work(std::size_t lane) noexcept;
    LineWork interpret(std::string_view text, bool tooLong) const noexcept;
    LineWork read(std::string_view text, bool tooLong) const;
    LineWork interpretBatch(std::string_view text) const;
    LineWork membersWithoutMemory(const std::vector<std::string_view>& elements) const;
    LineWork outOfMemory(std::string_view idText) const noexcept;
    static LineWork answeredAtOnce(std::string response);
    Message refusal(Incoming& incoming) const noexcept;
    std::optional<Request> admit(Incoming incoming) const;
    bool mayWait(const Request& request) const;
    static std::size_t heldBytes(const LineWork& lineWork);
    std::size_t keptAnswerBytes(const Message& message) const;
    std::size_t keptAnswerBytes(const LineWork& lineWork) const;
    std::size_t answeringBytes(const LineWork& lineWork) const;
    std::optional<std::string> answer(LineWork lineWork) noexcept;
    std::string batchAnswer(LineWork& lineWork);
    std::optional<std::string> batchWithoutMemory(const LineWork& lineWork) const noexcept;
    std::string respond(Request& request);
    std::string response(Request& request);
    JSON result(Request& request);
    JSON initialize(const JSON& params);

    ServerSettings settings_;
    // The internal errors that replace a response when memory runs out, and when it would take a
    // batch's answer past its limit.
    const PresetError outOfMemory_;
    const PresetError answerFull_;
    std::map<std::string, Registered, std::less<>> handlers_;
    std::shared_ptr<StdioTransport> transport_;
    std::atomic<bool> initialized_{false};
    // Set by the revision that "initialize" negotiated: the one revision that has batches.
    std::atomic<bool> batchesAccepted_{false};
    MemoryBudget budget_;
    BoundedQueue<LineWork> waiting_;
    std::vector<std::thread> workers_;
    std::thread reader_;
};

}  // namespace brelm::mcp
