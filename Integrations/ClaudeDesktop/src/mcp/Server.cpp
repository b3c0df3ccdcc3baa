#include "mcp/Server.hpp"

#include <system_error>

namespace brelm::mcp {

namespace {

const char* negotiatedVersion(const JSON& params) {
    const JSONObject& members = *params.object();
    const auto requested = members.find("protocolVersion");
    if (requested != members.end() && requested->second.string() != nullptr) {
        for (const char* version : supportedProtocolVersions) {
            if (*requested->second.string() == version) return version;
        }
    }
    return supportedProtocolVersions[0];
}

}  // namespace

Server::Server(ServerSettings settings) : settings_(std::move(settings)) {}

Server::~Server() {
    if (reader_.joinable()) reader_.join();
    finishHandlers();
}

void Server::registerHandler(std::string method, Handler handler) {
    handlers_.insert_or_assign(std::move(method), std::move(handler));
}

void Server::start(std::shared_ptr<StdioTransport> transport) {
    transport_ = std::move(transport);
    reader_ = std::thread([this] { readLoop(); });
}

void Server::waitUntilCompleted() {
    if (reader_.joinable()) reader_.join();
}

void Server::stop() {
    waitUntilCompleted();
    transport_.reset();
}

void Server::readLoop() {
    while (auto line = transport_->readLine()) dispatchLine(*line);
    // Input has ended: what was read is still answered.
    finishHandlers();
}

void Server::dispatchLine(const StdioTransport::Line& line) {
    if (line.tooLong) {
        send(errorResponse(nullptr, ProtocolError::parseError("Message exceeds the line limit")));
        return;
    }
    if (line.text.find_first_not_of(" \t\r") == std::string::npos) return;  // a blank line carries nothing

    JSON message;
    try {
        message = JSON::parse(line.text);
    } catch (const JSONReadError&) {
        send(errorResponse(nullptr, ProtocolError::parseError("Invalid JSON")));
        return;
    }
    Incoming incoming = classify(message);
    switch (incoming.kind) {
        case Incoming::Kind::request: {
            // Admission is decided once, as the request is read, against whether "initialize"
            // has been accepted by then; the request's own thread never re-judges it.
            const bool admitted = !settings_.strict || initialized_ || incoming.method == "initialize" ||
                                  incoming.method == "ping";
            spawn(Request{std::move(incoming.id), std::move(incoming.method), std::move(incoming.params), admitted});
            return;
        }
        case Incoming::Kind::invalid:
            send(errorResponse(incoming.id, ProtocolError(incoming.errorCode, incoming.errorDetail)));
            return;
        case Incoming::Kind::notification:
        case Incoming::Kind::response:
            return;  // nothing here needs them, and neither is ever answered
    }
}

void Server::spawn(Request request) {
    std::vector<std::thread> done;
    std::lock_guard lock(threadsMutex_);
    for (const std::uint64_t key : finished_) {
        done.push_back(std::move(handlerThreads_.at(key)));
        handlerThreads_.erase(key);
    }
    finished_.clear();
    for (auto& thread : done) thread.join();  // they have already left handle()

    const std::uint64_t key = nextKey_++;
    try {
        auto body = [this, key, request] {
            handle(request);
            std::lock_guard finishLock(threadsMutex_);
            finished_.push_back(key);
        };
        handlerThreads_.emplace(key, std::thread(std::move(body)));
    } catch (const std::system_error&) {
        send(errorResponse(request.id, ProtocolError::internalError("No thread for the request")));
    }
}

void Server::handle(const Request& request) {
    JSON response;
    try {
        response = resultResponse(request.id, answer(request));
    } catch (const ProtocolError& error) {
        response = errorResponse(request.id, error);
    } catch (const std::exception&) {
        // A handler that fails unexpectedly must still leave its request answered.
        response = errorResponse(request.id, ProtocolError::internalError("The request could not be handled"));
    }
    // Admitted before the answer goes out: a client may send its next request the moment it
    // reads the answer, and that request must not be refused.
    if (request.method == "initialize" && request.admitted) initialized_ = true;
    send(response);
}

JSON Server::answer(const Request& request) {
    if (!request.admitted) throw ProtocolError::invalidRequest("Server is not initialized");
    if (request.method == "initialize") return initialize(request.params);
    if (request.method == "ping") return JSONObject{};
    const auto handler = handlers_.find(request.method);
    if (handler == handlers_.end()) throw ProtocolError::methodNotFound(request.method);
    return handler->second(request.params);
}

JSON Server::initialize(const JSON& params) const {
    return JSONObject{
        {"protocolVersion", negotiatedVersion(params)},
        {"capabilities", settings_.capabilities},
        {"serverInfo", JSONObject{{"name", settings_.name}, {"version", settings_.version}}},
        {"instructions", settings_.instructions},
    };
}

void Server::send(const JSON& response) {
    std::string text;
    try {
        text = encodeResponse(response);
    } catch (const JSONWriteError&) {
        text = encodeResponse(errorResponse(response.object()->at("id"),
                                            ProtocolError::internalError("The result could not be written")));
    }
    transport_->writeLine(text);  // a peer that has gone takes no answers; nothing more to do
}

void Server::finishHandlers() {
    std::map<std::uint64_t, std::thread> threads;
    {
        std::lock_guard lock(threadsMutex_);
        threads.swap(handlerThreads_);
        finished_.clear();
    }
    for (auto& [key, thread] : threads) thread.join();
}

}  // namespace brelm::mcp
