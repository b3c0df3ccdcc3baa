#pragma once

// The MCP server: initialisation, "ping", and dispatch of every other request
// to the handler registered for its method, each request on a thread of its own.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brelm/JSON.hpp"
#include "mcp/JSONRPC.hpp"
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
};

class Server {
public:
    // Takes the request's "params" (an object) and returns the response's
    // "result". Throws ProtocolError to answer with that error; runs on a
    // thread of its own, possibly alongside other handlers.
    using Handler = std::function<JSON(const JSON& params)>;

    explicit Server(ServerSettings settings);
    // Waits for the reader and every handler: they use this object.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Before start() only.
    void registerHandler(std::string method, Handler handler);

    // Starts reading `transport` on a thread of its own. Throws
    // std::system_error when that thread cannot be made.
    void start(std::shared_ptr<StdioTransport> transport);

    // Returns once the input has ended and every request read before has
    // been answered (or its answer could not be written).
    void waitUntilCompleted();

    // Releases the transport; the server answers nothing more. Idempotent.
    void stop();

private:
    struct Request {
        JSON id;
        std::string method;
        JSON params;
        bool admitted;  // false: refused because it arrived before initialisation
    };

    void readLoop();
    void dispatchLine(const StdioTransport::Line& line);
    void spawn(Request request);
    void handle(const Request& request);
    JSON answer(const Request& request);
    JSON initialize(const JSON& params) const;
    void send(const JSON& response);
    void finishHandlers();

    ServerSettings settings_;
    std::map<std::string, Handler, std::less<>> handlers_;
    std::shared_ptr<StdioTransport> transport_;
    std::atomic<bool> initialized_{false};
    std::thread reader_;

    // Handler threads still to be joined; each puts its key in `finished_`
    // when done, and the reader joins those before it starts another.
    std::mutex threadsMutex_;
    std::map<std::uint64_t, std::thread> handlerThreads_;
    std::vector<std::uint64_t> finished_;
    std::uint64_t nextKey_ = 0;
};

}  // namespace brelm::mcp
