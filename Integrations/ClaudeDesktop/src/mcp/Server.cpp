#include "mcp/Server.hpp"

#include <cstring>
#include <mutex>
#include <system_error>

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

// The answer to one input line: one response, or for a batch the array of its
// responses in the batch's order. It is complete once every slot is filled.
class Server::Reply {
public:
    Reply(bool batch, std::size_t slots) : batch_(batch), responses_(slots), missing_(slots) {}

    // True when this was the last response missing.
    bool fill(std::size_t slot, std::string response) {
        std::lock_guard lock(mutex_);
        responses_[slot] = std::move(response);
        return --missing_ == 0;
    }

    std::string text() const {
        std::lock_guard lock(mutex_);
        if (!batch_) return responses_.front();
        std::string line = "[";
        for (const std::string& response : responses_) line.append(line.size() > 1 ? "," : "").append(response);
        return line.append("]");
    }

private:
    const bool batch_;
    mutable std::mutex mutex_;
    std::vector<std::string> responses_;
    std::size_t missing_;
};

Server::Server(ServerSettings settings) : settings_(std::move(settings)) {}

Server::~Server() { waitUntilCompleted(); }

void Server::registerHandler(std::string method, Handler handler) {
    handlers_.insert_or_assign(std::move(method), std::move(handler));
}

void Server::start(std::shared_ptr<StdioTransport> transport) {
    transport_ = std::move(transport);
    try {
        for (std::size_t i = 0; i < workerCount; ++i) workers_.emplace_back([this] { work(); });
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
    LineWork lineWork = readLine(StdioTransport::Line{std::string(line), false});
    for (Job& job : lineWork.jobs) job.reply->fill(job.slot, respond(job.request));
    if (!lineWork.reply) return std::nullopt;
    return lineWork.reply->text();
}

void Server::readLoop() {
    while (auto line = transport_->readLine()) {
        LineWork lineWork = readLine(*line);
        if (lineWork.jobs.empty() && lineWork.reply) send(*lineWork.reply);
        for (Job& job : lineWork.jobs) waiting_.push(std::move(job));  // waits while the backlog is full
    }
    // Input has ended, or output has failed: the workers finish what waits, and are gone when this returns.
    waiting_.close();
    for (std::thread& worker : workers_) worker.join();
}

void Server::work() {
    while (std::optional<Job> job = waiting_.pop()) {
        // Nobody reads the answers of a transport whose output has failed: what still waits is
        // dropped rather than handled, so no tool call reaches the host for nothing.
        if (transport_->outputFailed()) continue;
        if (job->reply->fill(job->slot, respond(job->request))) send(*job->reply);
    }
}

// A line answered at once with one response, without a request to run.
Server::LineWork Server::answeredAtOnce(std::string response) {
    auto reply = std::make_shared<Reply>(false, 1);
    reply->fill(0, std::move(response));
    return LineWork{std::move(reply), {}};
}

Server::LineWork Server::readLine(const StdioTransport::Line& line) const {
    if (line.tooLong) {
        return answeredAtOnce(encodeError("null", ProtocolError::parseError("Message exceeds the line limit")));
    }
    if (line.text.find_first_not_of(" \t\r") == std::string::npos) return {};  // a blank line carries nothing
    if (batchesAccepted_ && MessageText::looksLikeArray(line.text)) return readBatch(line.text);

    Incoming incoming = readMessage(line.text);
    if (incoming.kind == Incoming::Kind::invalid) {
        return answeredAtOnce(encodeError(incoming.idText, ProtocolError(incoming.errorCode, incoming.errorDetail)));
    }
    std::optional<Request> request = admit(std::move(incoming));
    if (!request) return {};  // notifications and client responses are never answered
    auto reply = std::make_shared<Reply>(false, 1);
    return LineWork{reply, {Job{std::move(*request), reply, 0}}};
}

// A batch is answered as one array that holds a response for each of its requests and malformed
// messages; notifications in it get none, and a batch of nothing but notifications no answer.
Server::LineWork Server::readBatch(std::string_view text) const {
    const auto elements = MessageText::arrayElements(text);
    if (!elements) return answeredAtOnce(encodeError("null", ProtocolError::parseError("Invalid JSON")));
    if (elements->empty()) {
        return answeredAtOnce(encodeError("null", ProtocolError::invalidRequest("A batch must not be empty")));
    }

    std::vector<std::string> ready;  // responses known now, by slot; empty where a request will fill it
    std::vector<Request> requests;
    std::vector<std::size_t> requestSlots;
    for (const std::string_view element : *elements) {
        Incoming incoming = readMessage(element);
        if (incoming.kind == Incoming::Kind::invalid) {
            ready.push_back(encodeError(incoming.idText, ProtocolError(incoming.errorCode, incoming.errorDetail)));
        } else if (std::optional<Request> request = admit(std::move(incoming))) {
            requestSlots.push_back(ready.size());
            ready.emplace_back();
            requests.push_back(std::move(*request));
        }
    }
    if (ready.empty()) return {};

    auto reply = std::make_shared<Reply>(true, ready.size());
    LineWork lineWork{reply, {}};
    for (std::size_t slot = 0; slot < ready.size(); ++slot) {
        if (!ready[slot].empty()) reply->fill(slot, std::move(ready[slot]));
    }
    for (std::size_t i = 0; i < requests.size(); ++i) {
        lineWork.jobs.push_back(Job{std::move(requests[i]), reply, requestSlots[i]});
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

std::string Server::respond(const Request& request) {
    JSON result;
    try {
        result = answer(request);
    } catch (const ProtocolError& error) {
        return encodeError(request.idText, error);
    } catch (const std::exception&) {
        // A handler that fails unexpectedly must still leave its request answered.
        return encodeError(request.idText, ProtocolError::internalError("The request could not be handled"));
    }
    try {
        return encodeResult(request.idText, result);
    } catch (const JSONWriteError&) {
        return encodeError(request.idText, ProtocolError::internalError("The result could not be written"));
    }
}

JSON Server::answer(const Request& request) {
    if (!request.admitted) throw ProtocolError::invalidRequest("Server is not initialized");
    if (request.method == "initialize") return initialize(request.params);
    if (request.method == "ping") return JSONObject{};
    const auto handler = handlers_.find(request.method);
    if (handler == handlers_.end()) throw ProtocolError::methodNotFound(request.method);
    return handler->second(request.params);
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

void Server::send(const Reply& reply) {
    transport_->writeLine(reply.text());  // a peer that has gone takes no answers; nothing more to do
}

}  // namespace brelm::mcp
