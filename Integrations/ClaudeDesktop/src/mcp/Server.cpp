#include "mcp/Server.hpp"

#include <new>
#include <system_error>

#include "mcp/HeldBytes.hpp"
#include "mcp/MessageText.hpp"

namespace brelm::mcp {

namespace {

// The one revision that carries JSON-RPC batches: the revisions before it have
// none, and those after it took them out again.
constexpr std::string_view batchingProtocolVersion = "2025-03-26";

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

Server::Server(ServerSettings settings)
    : settings_(std::move(settings)),
      waiting_(settings_.limits.maxWaitingLines, settings_.limits.maxHeldRequestBytes) {}

Server::~Server() { waitUntilCompleted(); }

void Server::registerHandler(std::string method, Handler handler) {
    handlers_.insert_or_assign(std::move(method), std::move(handler));
}

void Server::start(std::shared_ptr<StdioTransport> transport) {
    transport_ = std::move(transport);
    try {
        for (std::size_t i = 0; i < settings_.limits.workers; ++i) workers_.emplace_back([this] { work(); });
        reader_ = std::thread([this] { readLoop(); });
    } catch (const std::system_error&) {
        waiting_.close();
        for (std::thread& worker : workers_) worker.join();
        workers_.clear();
        throw;
    }
}

void Server::waitUntilCompleted() {
    if (reader_.joinable()) reader_.join();
}

void Server::stop() {
    waitUntilCompleted();
    transport_.reset();
}

std::optional<std::string> Server::answerLine(std::string_view line) {
    LineWork lineWork = interpret(StdioTransport::Line{std::string(line), false});
    if (lineWork.messages.empty()) return std::nullopt;
    return answer(std::move(lineWork));
}

void Server::readLoop() {
    while (auto line = transport_->readLine()) {
        LineWork lineWork = interpret(*line);
        if (lineWork.messages.empty()) continue;
        const std::size_t bytes = lineWork.heldBytes;
        waiting_.push(std::move(lineWork), bytes);  // waits while the backlog is full
    }
    // Input has ended, or output has failed: the workers finish what waits, and are gone when this returns.
    waiting_.close();
    for (std::thread& worker : workers_) worker.join();
}

void Server::work() {
    while (std::optional<LineWork> lineWork = waiting_.pop()) {
        const std::size_t bytes = lineWork->heldBytes;
        // Nobody reads the answers of a transport whose output has failed: what still waits is
        // dropped rather than handled, so no tool call reaches the host for nothing.
        if (transport_->outputFailed()) {
            lineWork.reset();
            waiting_.release(bytes);
            continue;
        }
        const std::string line = answer(std::move(*lineWork));
        waiting_.release(bytes);      // its requests are gone once answered
        transport_->writeLine(line);  // a peer that has gone takes no answers; nothing more to do
    }
}

// A line answered with one response, without a request to run.
Server::LineWork Server::answeredAtOnce(std::string response) {
    LineWork lineWork;
    lineWork.heldBytes = response.size();
    lineWork.messages.emplace_back(std::move(response));
    return lineWork;
}

Server::LineWork Server::interpret(const StdioTransport::Line& line) const {
    if (line.tooLong) {
        return answeredAtOnce(encodeError("null", ProtocolError::parseError("Message exceeds the line limit")));
    }
    if (line.text.find_first_not_of(" \t\r") == std::string::npos) return {};  // a blank line carries nothing
    if (batchesAccepted_ && MessageText::looksLikeArray(line.text)) return interpretBatch(line.text);

    Incoming incoming = readMessage(line.text);
    if (incoming.kind == Incoming::Kind::invalid) {
        return answeredAtOnce(encodeError(incoming.idText, ProtocolError(incoming.errorCode, incoming.errorDetail)));
    }
    std::optional<Request> request = admit(std::move(incoming));
    if (!request) return {};  // notifications and client responses are never answered
    LineWork lineWork;
    lineWork.heldBytes = requestBytes(*request);
    lineWork.messages.emplace_back(std::move(*request));
    return lineWork;
}

// A batch is answered as one array that holds a response for each of its requests and malformed
// messages; notifications in it get none, and a batch of nothing but notifications no answer.
Server::LineWork Server::interpretBatch(std::string_view text) const {
    const auto elements = MessageText::arrayElements(text);
    if (!elements) return answeredAtOnce(encodeError("null", ProtocolError::parseError("Invalid JSON")));
    if (elements->empty()) {
        return answeredAtOnce(encodeError("null", ProtocolError::invalidRequest("A batch must not be empty")));
    }
    // Its answer would hold a response for each, written out at once.
    if (elements->size() > settings_.limits.maxBatchMessages) {
        return answeredAtOnce(encodeError(
            "null", ProtocolError::invalidRequest("A batch holds at most " +
                                                  std::to_string(settings_.limits.maxBatchMessages) + " messages")));
    }

    LineWork lineWork;
    lineWork.batch = true;
    for (const std::string_view element : *elements) {
        Incoming incoming = readMessage(element);
        if (incoming.kind == Incoming::Kind::invalid) {
            std::string response = encodeError(incoming.idText, ProtocolError(incoming.errorCode, incoming.errorDetail));
            lineWork.heldBytes += response.size();
            lineWork.messages.emplace_back(std::move(response));
        } else if (std::optional<Request> request = admit(std::move(incoming))) {
            lineWork.heldBytes += requestBytes(*request);
            lineWork.messages.emplace_back(std::move(*request));
        }
    }
    return lineWork;
}

// The request that `incoming` makes, with its admission decided once, as it is read, against
// whether "initialize" has been accepted by then; nothing for a message that is never answered.
std::optional<Server::Request> Server::admit(Incoming incoming) const {
    if (incoming.kind != Incoming::Kind::request) return std::nullopt;
    const bool admitted =
        !settings_.strict || initialized_ || incoming.method == "initialize" || incoming.method == "ping";
    return Request{std::move(incoming.idText), std::move(incoming.method), std::move(incoming.params), admitted};
}

std::size_t Server::requestBytes(const Request& request) {
    return sizeof(Request) + heldBytes(request.params) + request.idText.size() + request.method.size();
}

// The response line of `lineWork`: its one message's response, or a batch's responses in the
// batch's order, its requests handled one after another so that the answer grows in that order
// and stops growing at its limit.
std::string Server::answer(LineWork lineWork) {
    if (!lineWork.batch) {
        Message& message = lineWork.messages.front();
        if (std::string* response = std::get_if<std::string>(&message)) return std::move(*response);
        return respond(std::get<Request>(message));
    }
    const std::size_t maxBytes = settings_.limits.maxBatchAnswerBytes;
    std::string line = "[";
    for (Message& message : lineWork.messages) {
        if (line.size() > 1) line.push_back(',');
        if (const std::string* response = std::get_if<std::string>(&message)) {
            line.append(*response);
            continue;
        }
        Request& request = std::get<Request>(message);
        std::string response = respond(request);
        if (line.size() + response.size() > maxBytes) {
            response = encodeError(request.idText, ProtocolError::internalError("The batch's answer would pass " +
                                                                                std::to_string(maxBytes) + " bytes"));
        }
        line.append(response);
    }
    return line.append("]");
}

// Answers `request`, handing its params over to the handler.
std::string Server::respond(Request& request) {
    JSON value;
    try {
        value = result(request);
    } catch (const ProtocolError& error) {
        return encodeError(request.idText, error);
    } catch (const std::exception&) {
        // A handler that fails unexpectedly, or runs out of memory, must still leave its request answered.
        return encodeError(request.idText, ProtocolError::internalError("The request could not be handled"));
    }
    try {
        return encodeResult(request.idText, value);
    } catch (const JSONWriteError&) {
        return encodeError(request.idText, ProtocolError::internalError("The result could not be written"));
    } catch (const std::bad_alloc&) {
        return encodeError(request.idText, ProtocolError::internalError("There is no memory to write the result"));
    }
}

JSON Server::result(Request& request) {
    if (!request.admitted) throw ProtocolError::invalidRequest("Server is not initialized");
    if (request.method == "initialize") return initialize(request.params);
    if (request.method == "ping") return JSONObject{};
    const auto handler = handlers_.find(request.method);
    if (handler == handlers_.end()) throw ProtocolError::methodNotFound(request.method);
    return handler->second(std::move(request.params));
}

JSON Server::initialize(const JSON& params) {
    const char* version = negotiatedVersion(params);
    // Settled before the answer goes out: a client may send its next request the moment it reads
    // the answer, and that request must not be refused, nor its batch.
    batchesAccepted_ = version == batchingProtocolVersion;
    initialized_ = true;
    return JSONObject{
        {"protocolVersion", version},
        {"capabilities", settings_.capabilities},
        {"serverInfo", JSONObject{{"name", settings_.name}, {"version", settings_.version}}},
        {"instructions", settings_.instructions},
    };
}

}  // namespace brelm::mcp
