// The bridge's request, reply and connection record: whatever decodes
// encodes, and the encoded text decodes back to an equal message that
// encodes to the same text. Every input is tried as all three.

#include <string>

#include "FuzzCheck.hpp"
#include "brelm/Protocol.hpp"

namespace {

using namespace brelm;
using fuzz::check;

// Both absent, or both present with texts that text::equal accepts; a present value never equals
// an absent one.
bool equalText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a.has_value() == b.has_value() && (!a || text::equal(*a, *b));
}

bool equalJSON(const std::optional<JSON>& a, const std::optional<JSON>& b) {
    return a.has_value() == b.has_value() && (!a || *a == *b);
}

template <class Message>
std::optional<Message> decoded(std::string_view text) {
    // Only a JSONReadError counts as a refusal and yields nothing; any other exception leaves the
    // harness and is reported by the fuzzer as a crash.
    try {
        return Message::decode(text);
    } catch (const JSONReadError&) {
        return std::nullopt;
    }
}

// Decodes a message's encoding; that must succeed.
template <class Message>
Message roundTrip(const std::string& encoded) {
    // The decoded message's encoding must decode again, and re-encoding that must give the same
    // text: encoding reaches a fixed point after one step.
    auto back = decoded<Message>(encoded);
    check(back.has_value(), "an encoded message decodes");
    check(back->encoded() == encoded, "a message decoded from its encoding encodes the same");
    return *back;
}

void request(std::string_view input) {
    const auto message = decoded<BridgeRequest>(input);
    if (!message) return;
    // The round trip starts from the message's own encoding, not the input, because differently
    // written inputs can decode to the same message.
    const BridgeRequest back = roundTrip<BridgeRequest>(message->encoded());
    check(back.bridgeAPIVersion() == message->bridgeAPIVersion(), "request: version survives");
    check(text::equal(back.credential(), message->credential()), "request: credential survives");
    check(text::equal(back.method(), message->method()), "request: method survives");
    // Params are compared as JSON values, so members match by value rather than by the way they
    // were written.
    check(JSON(back.params()) == JSON(message->params()), "request: params survive");
}

void reply(std::string_view input) {
    const auto message = decoded<BridgeReply>(input);
    if (!message) return;
    const BridgeReply back = roundTrip<BridgeReply>(message->encoded());
    // A result that is absent on one side and present on the other fails this check.
    check(equalJSON(back.result, message->result), "reply: result survives");
    check(back.failure == message->failure, "reply: failure survives");
}

void record(std::string_view input) {
    const auto message = decoded<ConnectionRecord>(input);
    if (!message) return;
    const ConnectionRecord back = roundTrip<ConnectionRecord>(message->encoded());
    check(back.enabled == message->enabled, "record: enabled survives");
    check(equalText(back.credential, message->credential), "record: credential survives");
    check(back.scope == message->scope, "record: scope survives");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::textOf(data, size);
    // Each reader is tried on the same bytes independently, so refusal by one never skips the
    // others; returning 0 keeps the input eligible for the corpus.
    request(input);
    reply(input);
    record(input);
    return 0;
}
