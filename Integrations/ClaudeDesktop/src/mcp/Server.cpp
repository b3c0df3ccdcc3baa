#include "mcp/Server.hpp"

#include <algorithm>
#include <chrono>
#include <new>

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
      outOfMemory_(ProtocolError::internalError("There is no memory to answer the request")),
      answerFull_(ProtocolError::internalError("The batch's answer would pass " +
                                               std::to_string(settings_.limits.maxBatchAnswerBytes) + " bytes")),
      budget_(maxHeldBytes(settings_.limits), maxAnsweringBytes(settings_.limits)),
      waiting_(2, settings_.limits.maxWaitingLines) {}

Server::~Server() { waitUntilCompleted(); }

void Server::registerHandler(std::string method, Handler handler, Waiting waiting) {
    handlers_.insert_or_assign(std::move(method), Registered{std::move(handler), waiting, {}});
}

void Server::registerHandler(std::string method, Handler handler, WaitCheck mayWait) {
    handlers_.insert_or_assign(std::move(method), Registered{std::move(handler), Waiting::mayWait, std::move(mayWait)});
}

void Server::start(std::shared_ptr<StdioTransport> transport) {
    transport_ = std::move(transport);
    try {
        for (std::size_t i = 0; i < settings_.limits.workers; ++i) workers_.emplace_back([this] { work(poolLane); });
        workers_.emplace_back([this] { work(atOnceLane); });
        reader_ = std::thread([this] { readLoop(); });
    } catch (...) {  // a thread, or the memory for one, that cannot be had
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
    LineWork lineWork = interpret(line, false);
    if (lineWork.messages.empty()) return std::nullopt;
    return answer(std::move(lineWork));
}

void Server::readLoop() noexcept {
    while (std::optional<StdioTransport::Line> line = nextLine()) {
        // The room its value may take while it is built, before it is parsed: this waits while the
        // budget has no room for it, and so does reading.
        MemoryBudget::Holding holding = budget_.forLine(parsingBytes(line->text.size()));
        LineWork lineWork = interpret(line->text, line->tooLong);
        line.reset();
        if (lineWork.messages.empty()) continue;
        holding.resize(lineWork.heldBytes);  // what its requests hold from now on, until they are answered
        lineWork.holding = std::move(holding);
        const std::size_t lane = lineWork.mayWait ? poolLane : atOnceLane;
        waiting_.push(lane, std::move(lineWork));  // waits while the lane's backlog is full
    }
    // Input has ended, or output has failed: the workers finish what waits, and are gone when this returns.
    waiting_.close();
    for (std::thread& worker : workers_) worker.join();
}

// The next input line. One that there is no memory to take in yet stays unread, and is tried
// again a moment later: the workers let go of what they hold as they answer.
std::optional<StdioTransport::Line> Server::nextLine() noexcept {
    constexpr auto pause = std::chrono::milliseconds(10);
    for (;;) {
        try {
            return transport_->readLine();
        } catch (const std::bad_alloc&) {
            std::this_thread::sleep_for(pause);
        }
    }
}

void Server::work(std::size_t lane) noexcept {
    while (std::optional<LineWork> lineWork = waiting_.pop(lane)) {
        // Nobody reads the answers of a transport whose output has failed: what still waits is
        // dropped rather than handled, so no tool call reaches the host for nothing.
        if (transport_->outputFailed()) continue;
        // All that making and writing the answer may hold, reserved before it starts (it waits for
        // the room), and held until the answer is written.
        const MemoryBudget::Holding answering = budget_.forAnswer(answeringBytes(*lineWork));
        const std::optional<std::string> line = answer(std::move(*lineWork));  // its requests go as they are answered
        lineWork.reset();
        if (line) transport_->writeLine(*line);  // a peer that has gone takes no answers; nothing more to do
    }
}

// What the line asks for. Running out of memory while it is read ends this line alone: it is
// answered with an internal error, or not at all when not even that can be made. Memory is all
// that is known to fail here; any other failure ends the line alone in the same way.
Server::LineWork Server::interpret(std::string_view text, bool tooLong) const noexcept {
    try {
        return read(text, tooLong);
    } catch (const std::bad_alloc&) {
        return outOfMemory("null");
    } catch (...) {
    }
    try {
        return answeredAtOnce(encodeError("null", ProtocolError::internalError("The message could not be read")));
    } catch (...) {
        return {};
    }
}

Server::LineWork Server::read(std::string_view text, bool tooLong) const {
    if (tooLong) return answeredAtOnce(encodeError("null", ProtocolError::parseError("Message exceeds the line limit")));
    if (text.find_first_not_of(" \t\r") == std::string::npos) return {};  // a blank line carries nothing
    if (batchesAccepted_ && MessageText::looksLikeArray(text)) return interpretBatch(text);

    LineWork lineWork;
    lineWork.messages.reserve(1);  // before the message is read: its id then needs no more memory to be answered
    Incoming incoming = readMessage(text);
    if (incoming.kind == Incoming::Kind::invalid) {
        lineWork.messages.emplace_back(refusal(incoming));
    } else if (std::optional<Request> request = admit(std::move(incoming))) {
        lineWork.mayWait = mayWait(*request);
        lineWork.messages.emplace_back(std::move(*request));
    } else {
        return {};  // notifications and client responses are never answered
    }
    lineWork.heldBytes = heldBytes(lineWork);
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
    // Past this room, reading the members takes no memory that could end the batch: a member
    // there is no memory for is kept unread (see refusal), to be answered under its id.
    try {
        lineWork.messages.reserve(elements->size());
    } catch (const std::bad_alloc&) {
        return membersWithoutMemory(*elements);
    }
    for (const std::string_view element : *elements) {
        Incoming incoming = readMessage(element);
        if (incoming.kind == Incoming::Kind::invalid) {
            lineWork.messages.emplace_back(refusal(incoming));
        } else if (std::optional<Request> request = admit(std::move(incoming))) {
            lineWork.mayWait = lineWork.mayWait || mayWait(*request);
            lineWork.messages.emplace_back(std::move(*request));
        }
    }
    // The answer keeps room for an error response of each member, which it could not hold.
    if (!lineWork.messages.empty() && keptAnswerBytes(lineWork) > settings_.limits.maxBatchAnswerBytes) {
        return answeredAtOnce(encodeError(
            "null", ProtocolError::invalidRequest("The batch's answer could pass " +
                                                  std::to_string(settings_.limits.maxBatchAnswerBytes) + " bytes")));
    }
    lineWork.heldBytes = heldBytes(lineWork);
    return lineWork;
}

// A batch split into `elements` with no room to hold its messages: each member that is answered
// gets the small internal error, under its id as far as that can still be found, and nothing is
// run. An answer that would pass the batch's limit is the error once under id null, as a batch
// whose errors cannot all be answered is refused whole. Throws std::bad_alloc when not even the
// answer can be made.
Server::LineWork Server::membersWithoutMemory(const std::vector<std::string_view>& elements) const {
    std::string line = "[";
    for (const std::string_view element : elements) {
        const Incoming incoming = messageWithoutMemory(element);
        if (incoming.kind != Incoming::Kind::invalid) continue;  // never answered
        if (line.size() > 1) line.push_back(',');
        outOfMemory_.appendTo(line, incoming.idText);
    }
    if (line.size() == 1) return {};  // nothing but notifications and answers
    line.push_back(']');
    if (line.size() > settings_.limits.maxBatchAnswerBytes) return outOfMemory("null");
    return answeredAtOnce(std::move(line));
}

// A line answered with the small internal error under `idText`; nothing to answer when not even
// that can be made.
Server::LineWork Server::outOfMemory(std::string_view idText) const noexcept {
    try {
        return answeredAtOnce(outOfMemory_.under(idText));
    } catch (const std::bad_alloc&) {
        return {};
    }
}

// A line answered with one response, without a request to run.
Server::LineWork Server::answeredAtOnce(std::string response) {
    LineWork lineWork;
    lineWork.messages.emplace_back(std::move(response));
    lineWork.heldBytes = heldBytes(lineWork);
    return lineWork;
}

// The error response of a malformed message, under its id when it has one, made as it is read. A
// message there was no memory to read, or whose refusal there is no memory to write, is kept as
// an unread request instead: answering it with the small internal error under its id needs no
// memory until the answer is written, and gives it words that no missing memory can leave out.
Server::Message Server::refusal(Incoming& incoming) const noexcept {
    if (incoming.errorCode != ErrorCode::internalError) {
        try {
            return encodeError(incoming.idText, ProtocolError(incoming.errorCode, incoming.errorDetail));
        } catch (const std::bad_alloc&) {
        }
    }
    return Request{.idText = std::move(incoming.idText), .method = {}, .params = {}, .admitted = true, .unread = true};
}

// The request that `incoming` makes, with its admission decided once, as it is read, against
// whether "initialize" has been accepted by then; nothing for a message that is never answered.
std::optional<Server::Request> Server::admit(Incoming incoming) const {
    if (incoming.kind != Incoming::Kind::request) return std::nullopt;
    const bool admitted =
        !settings_.strict || initialized_ || incoming.method == "initialize" || incoming.method == "ping";
    return Request{std::move(incoming.idText), std::move(incoming.method), std::move(incoming.params), admitted};
}

// Whether handling `request` may wait: only a handler registered so does, and of its requests only
// those its check lets wait; every refusal, "initialize" and "ping" are answered by this server
// alone. A check that fails lets the request wait: it is then handled as any other.
bool Server::mayWait(const Request& request) const {
    if (request.unread || !request.admitted || request.method == "initialize" || request.method == "ping") {
        return false;
    }
    const auto handler = handlers_.find(request.method);
    if (handler == handlers_.end() || handler->second.waiting != Waiting::mayWait) return false;
    if (!handler->second.mayWait) return true;
    try {
        return handler->second.mayWait(request.params);
    } catch (...) {
        return true;
    }
}

std::size_t Server::heldBytes(const LineWork& lineWork) {
    std::size_t bytes = heldBlockBytes(lineWork.messages.capacity() * sizeof(Message));
    for (const Message& message : lineWork.messages) {
        if (const std::string* response = std::get_if<std::string>(&message)) {
            bytes += mcp::heldBytes(*response);
        } else {
            const Request& request = std::get<Request>(message);
            bytes += mcp::heldBytes(request.idText) + mcp::heldBytes(request.method) + mcp::heldBytes(request.params);
        }
    }
    return bytes;
}

// The room that a batch's answer keeps for `message`: its response made as it was read, or the
// larger of the errors that replace a response that does not fit and one there is no memory for.
std::size_t Server::keptAnswerBytes(const Message& message) const {
    if (const std::string* response = std::get_if<std::string>(&message)) return response->size();
    const std::string& idText = std::get<Request>(message).idText;
    return std::max(answerFull_.bytes(idText), outOfMemory_.bytes(idText));
}

// The smallest answer of a batch: "[", what each member keeps with a comma between two, and "]".
std::size_t Server::keptAnswerBytes(const LineWork& lineWork) const {
    std::size_t bytes = 1 + lineWork.messages.size();
    for (const Message& message : lineWork.messages) bytes += keptAnswerBytes(message);
    return bytes;
}

// What answering `lineWork` may hold at most: the handling of one request at a time, and a batch's
// answer at its limit. An answer made as the line was read is held already.
std::size_t Server::answeringBytes(const LineWork& lineWork) const {
    const bool handles = std::any_of(lineWork.messages.begin(), lineWork.messages.end(),
                                     [](const Message& message) { return std::holds_alternative<Request>(message); });
    return (handles ? settings_.limits.maxHandlingBytes : 0) +
           (lineWork.batch ? settings_.limits.maxBatchAnswerBytes + 1 : 0);
}

// The response line of `lineWork`: its one message's response, or a batch's responses. Running out
// of memory ends this line alone: a request is answered with the small internal error under its id
// (see respond), a batch whose answer cannot be put together with that error under each request's
// id (see batchWithoutMemory); nothing is answered when not even that can be made.
std::optional<std::string> Server::answer(LineWork lineWork) noexcept {
    try {
        if (lineWork.batch) return batchAnswer(lineWork);
        Message& message = lineWork.messages.front();
        if (std::string* response = std::get_if<std::string>(&message)) return std::move(*response);
        return respond(std::get<Request>(message));
    } catch (const std::bad_alloc&) {
        if (!lineWork.batch) return std::nullopt;
    }
    return batchWithoutMemory(lineWork);
}

// A batch's responses in the batch's order, its requests handled one after another so that the
// answer grows in that order. The answer keeps room for each member's error response (see
// keptAnswerBytes), so that it never passes its limit: a response is taken when it fits in the
// room left beside what the later members keep. Once one does not, or the room left is all kept,
// the batch is full: the error replaces that response, and answers every later request without
// handling it. The answer's room is made once, for the most it may reach, rather than by doubling
// past it, when there is memory for that.
std::string Server::batchAnswer(LineWork& lineWork) {
    const std::size_t maxBytes = settings_.limits.maxBatchAnswerBytes;
    std::size_t keptAfter = keptAnswerBytes(lineWork) - 1;  // by the members still to come, their commas and "]"
    std::string line;
    try {
        line.reserve(maxBytes);
    } catch (const std::bad_alloc&) {
        // Short of memory for the whole room: the answer grows as it must instead, and a batch
        // that cannot be put together that way is answered by batchWithoutMemory.
    }
    line.push_back('[');
    bool full = false;
    for (Message& message : lineWork.messages) {
        if (line.size() > 1) {
            line.push_back(',');
            --keptAfter;
        }
        const std::size_t kept = keptAnswerBytes(message);
        keptAfter -= kept;
        if (const std::string* response = std::get_if<std::string>(&message)) {
            line.append(*response);
            continue;
        }
        Request& request = std::get<Request>(message);
        const std::size_t room = maxBytes - line.size() - keptAfter;
        if (!full && room > kept) {
            const std::string response = respond(request);
            if (response.size() <= room) {
                line.append(response);
                continue;
            }
        }
        full = true;
        answerFull_.appendTo(line, request.idText);
    }
    return line.append("]");
}

// The answer of a batch that there was no memory to put together: the small internal error under
// the id of each request, beside the responses that the other members were given as the batch was
// read. It takes one allocation, within the room that the batch keeps (see keptAnswerBytes). When
// not even that can be made, the error once under id null, or nothing.
std::optional<std::string> Server::batchWithoutMemory(const LineWork& lineWork) const noexcept {
    try {
        std::string line;
        line.reserve(keptAnswerBytes(lineWork));
        line.push_back('[');
        for (const Message& message : lineWork.messages) {
            if (line.size() > 1) line.push_back(',');
            if (const std::string* response = std::get_if<std::string>(&message)) line.append(*response);
            else outOfMemory_.appendTo(line, std::get<Request>(message).idText);
        }
        line.push_back(']');
        return line;
    } catch (const std::bad_alloc&) {
    }
    try {
        return outOfMemory_.under("null");
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

// Answers `request`, handing its params over to the handler. Running out of memory on the way
// ends in the small internal error under its id, and any other failure in an internal error too;
// a request left unread (see refusal) gets that small error at once. Throws std::bad_alloc, and
// nothing else, when not even that can be made.
std::string Server::respond(Request& request) {
    if (request.unread) return outOfMemory_.under(request.idText);
    try {
        return response(request);
    } catch (const std::bad_alloc&) {
        return outOfMemory_.under(request.idText);
    }
}

std::string Server::response(Request& request) {
    JSON value;
    try {
        value = result(request);
    } catch (const ProtocolError& error) {
        return encodeError(request.idText, error);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        // A handler that fails unexpectedly must still leave its request answered.
        return encodeError(request.idText, ProtocolError::internalError("The request could not be handled"));
    }
    try {
        return encodeResult(request.idText, value);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        return encodeError(request.idText, ProtocolError::internalError("The result could not be written"));
    }
}

JSON Server::result(Request& request) {
    if (!request.admitted) throw ProtocolError::invalidRequest("Server is not initialized");
    if (request.method == "initialize") return initialize(request.params);
    if (request.method == "ping") return JSONObject{};
    const auto handler = handlers_.find(request.method);
    if (handler == handlers_.end()) throw ProtocolError::methodNotFound(request.method);
    return handler->second.handler(std::move(request.params));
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
