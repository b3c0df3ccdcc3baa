#pragma once

// The MCP server: initialisation, "ping", and dispatch of every other request
// to the handler registered for its method, on a fixed pool of worker threads
// behind a queue bounded in lines and in the bytes their requests hold.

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

    explicit Server(ServerSettings settings);
    // Waits for the reader and the workers: they use this object.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Before start() only.
    void registerHandler(std::string method, Handler handler);

    // Starts the workers and reading `transport`, each on a thread of its own.
    // Throws std::system_error when a thread cannot be made.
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
    struct Request {
        std::string idText;
        std::string method;
        JSON params;
        bool admitted;  // false: refused because it arrived before initialisation
    };
    // One message of a line: its response when that is known as the line is
    // read, or the request whose handling makes it.
    using Message = std::variant<std::string, Request>;
    // What one input line asks for; nothing to answer when it has no message.
    struct LineWork {
        bool batch = false;
        std::vector<Message> messages;
        std::size_t heldBytes = 0;  // by its messages, until they are answered
    };

    void readLoop();
    void work();
    static LineWork answeredAtOnce(std::string response);
    LineWork interpret(const StdioTransport::Line& line) const;
    LineWork interpretBatch(std::string_view text) const;
    std::optional<Request> admit(Incoming incoming) const;
    static std::size_t requestBytes(const Request& request);
    std::string answer(LineWork work);
    std::string respond(Request& request);
    JSON result(Request& request);
    JSON initialize(const JSON& params);

    ServerSettings settings_;
    std::map<std::string, Handler, std::less<>> handlers_;
    std::shared_ptr<StdioTransport> transport_;
    std::atomic<bool> initialized_{false};
    // Set by the revision that "initialize" negotiated: the one revision that has batches.
    std::atomic<bool> batchesAccepted_{false};
    BoundedQueue<LineWork> waiting_;
    std::vector<std::thread> workers_;
    std::thread reader_;
};

}  // namespace brelm::mcp
