/*
 * Pins the fixed formats of the bridge protocol: the raw names and user messages of each
 * BridgeFailure, the random tokens, the fingerprint hash, and the JSON shapes of BridgeRequest,
 * BridgeReply, BridgeScope and ConnectionRecord. Most tests are tables of JSON text paired with
 * whether decode accepts it. These tables write down, key by key, which types, absences, nulls and
 * extra keys each decoder tolerates. Every refused text is expected to throw JSONReadError.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "brelm/Protocol.hpp"

namespace brelm {
namespace {

// Returns true when every character is a lowercase hexadecimal digit, so 'A' or a space fails. The
// empty string also passes, so token length is checked separately.
bool isLowerHex(const std::string& text) {
    return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(BridgeFailureTest, RawValuesAndMessagesAreFixed) {
    struct Case {
        BridgeFailure failure;
        const char* rawValue;
        const char* message;
    };
    const Case cases[] = {
        {BridgeFailure::off, "off", "Enable the Claude Desktop connection in Brelm and choose allowed content."},
        {BridgeFailure::unavailable, "unavailable", "Open Brelm to use this connection."},
        {BridgeFailure::unsafeConfiguration, "unsafeConfiguration",
         "The Brelm connection configuration needs attention. Reconnect in Brelm."},
        {BridgeFailure::invalidRequest, "invalidRequest", "Invalid request. Check the tool's documented parameters."},
        {BridgeFailure::unauthorized, "unauthorized",
         "This item or project is unavailable within the current access scope."},
        {BridgeFailure::staleCursor, "staleCursor",
         "This page has expired or access/content changed. Enumerate again."},
        {BridgeFailure::moving, "moving", "Brelm is moving its library. Try again when the move finishes."},
        {BridgeFailure::incompatible, "incompatible",
         "The Brelm connection needs an update. Update Brelm or reinstall the Claude extension."},
        {BridgeFailure::readError, "readError", "Saved content could not be read."},
        {BridgeFailure::responseTooLarge, "responseTooLarge",
         "This response exceeds the size limit. Request a smaller page; coverage is incomplete."},
    };
    // The table must have one row per entry of allBridgeFailures, so adding a failure without a
    // row fails here.
    ASSERT_EQ(std::size(cases), std::size(allBridgeFailures));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rawValue);
        EXPECT_EQ(rawValue(c.failure), c.rawValue);
        EXPECT_EQ(message(c.failure), c.message);
        // bridgeFailure parses the raw name back, so rawValue and bridgeFailure round-trip for
        // each case.
        EXPECT_EQ(bridgeFailure(c.rawValue), c.failure);
        // A BridgeError built from a failure alone reports the failure's raw name through what().
        EXPECT_STREQ(BridgeError{c.failure}.what(), c.rawValue);
    }
}

TEST(BridgeFailureTest, OnlyExactRawValuesName) {
    // Matching is exact and case-sensitive: a different case, a trailing space, empty text or an
    // unknown name each give nullopt.
    for (const char* text : {"Off", "", "OFF", "off ", "timeout"}) {
        EXPECT_EQ(bridgeFailure(text), std::nullopt) << '"' << text << '"';
    }
}

TEST(BridgeProtocolTest, RandomTokensAre64FreshLowercaseHexDigits) {
    std::set<std::string> seen;
    // All eight tokens must differ. Each holds 256 bits, so a repeat would point to the generator
    // rather than to chance.
    for (int i = 0; i < 8; ++i) {
        std::string token = BridgeProtocol::randomToken();
        EXPECT_EQ(token.size(), 64u);
        EXPECT_TRUE(isLowerHex(token)) << token;
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 8u);
}

TEST(BridgeProtocolTest, FingerprintIsSHA256InLowercaseHex) {
    // The expected digests for the empty string and "abc" fix both the hash algorithm and the
    // lowercase hex output.
    EXPECT_EQ(BridgeProtocol::fingerprint(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(BridgeProtocol::fingerprint("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Bytes are taken unchanged, a zero byte included.
    EXPECT_NE(BridgeProtocol::fingerprint(std::string("a\0b", 3)), BridgeProtocol::fingerprint("ab"));

    // The Fingerprinter hashes its pieces in order. Feeding "a", "" and "bc" equals hashing "abc",
    // so an empty update changes nothing and where the input is split does not matter.
    BridgeProtocol::Fingerprinter pieces;
    pieces.update("a");
    pieces.update("");
    pieces.update("bc");
    EXPECT_EQ(pieces.finish(), BridgeProtocol::fingerprint("abc"));
}

TEST(BridgeRequestTest, WritesAllFourKeysAndReadsThemBack) {
    // The last argument is the protocol version; the test below expects it to be encoded as 1.
    BridgeRequest request("c0ffee", "get_item", JSONObject{{"id", JSON("a/b")}}, BridgeProtocol::version);
    JSON written = JSON::parse(request.encoded());
    ASSERT_NE(written.object(), nullptr);
    // Exactly four keys are written: bridge_api_version, credential, method and params.
    EXPECT_EQ(written.object()->size(), 4u);
    EXPECT_EQ(written.object()->at("bridge_api_version"), JSON(1));

    BridgeRequest read = BridgeRequest::decode(request.encoded());
    EXPECT_EQ(read.bridgeAPIVersion(), 1);
    EXPECT_EQ(read.credential(), "c0ffee");
    EXPECT_EQ(read.method(), "get_item");
    EXPECT_EQ(JSON(read.params()), JSON(JSONObject{{"id", JSON("a/b")}}));
}

TEST(BridgeRequestTest, ReadingTable) {
    struct Case {
        const char* text;
        bool reads;
        std::int64_t version = 0;
    };
    // Keys may come in any order and extra keys are ignored. The version must be a JSON number
    // with an integral value that fits in int64: 1.0 is accepted, while 1.5, 1e300 and 2^63 are
    // refused, as are strings and booleans. Negative versions decode. credential and method must
    // be strings, possibly empty, and params must be an object.
    const Case cases[] = {
        {R"({"bridge_api_version":1,"credential":"c","method":"health","params":{}})", true, 1},
        {R"({"params":{},"method":"m","credential":"c","bridge_api_version":2,"extra":[1]})", true, 2},
        {R"({"bridge_api_version":-7,"credential":"","method":"","params":{"a":null}})", true, -7},
        {R"({"bridge_api_version":1.0,"credential":"c","method":"m","params":{}})", true, 1},
        {R"({"bridge_api_version":1,"credential":"c","method":"m"})", false},
        {R"({"bridge_api_version":1,"credential":"c","method":"m","params":null})", false},
        {R"({"bridge_api_version":1,"credential":"c","method":"m","params":[]})", false},
        {R"({"bridge_api_version":"1","credential":"c","method":"m","params":{}})", false},
        {R"({"bridge_api_version":1.5,"credential":"c","method":"m","params":{}})", false},
        {R"({"bridge_api_version":1e300,"credential":"c","method":"m","params":{}})", false},
        {R"({"bridge_api_version":9223372036854775808,"credential":"c","method":"m","params":{}})", false},
        {R"({"bridge_api_version":true,"credential":"c","method":"m","params":{}})", false},
        {R"({"credential":"c","method":"m","params":{}})", false},
        {R"({"bridge_api_version":1,"credential":null,"method":"m","params":{}})", false},
        {R"({"bridge_api_version":1,"credential":"c","method":3,"params":{}})", false},
        {R"([1,"c","m",{}])", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.reads) {
            EXPECT_EQ(BridgeRequest::decode(c.text).bridgeAPIVersion(), c.version);
        } else {
            EXPECT_THROW(BridgeRequest::decode(c.text), JSONReadError);
        }
    }
}

TEST(BridgeReplyTest, WritesOnlyPresentFields) {
    // Absent fields are left out rather than written as null, so an empty reply encodes as "{}".
    EXPECT_EQ(JSON::parse(BridgeReply::withResult(JSON(5)).encoded()), JSON(JSONObject{{"result", JSON(5)}}));
    EXPECT_EQ(JSON::parse(BridgeReply::withFailure(BridgeFailure::staleCursor).encoded()),
              JSON(JSONObject{{"failure", JSON("staleCursor")}}));
    EXPECT_EQ(BridgeReply{}.encoded(), "{}");
    // Both fields may be present together; encoding does not require exactly one of them.
    BridgeReply both{JSON(true), BridgeFailure::off};
    EXPECT_EQ(JSON::parse(both.encoded()), JSON(JSONObject{{"result", JSON(true)}, {"failure", JSON("off")}}));
}

TEST(BridgeReplyTest, ReadingTable) {
    struct Case {
        const char* text;
        bool reads;
        std::optional<JSON> result = std::nullopt;
        std::optional<BridgeFailure> failure = std::nullopt;
    };
    // A null result or failure reads as absent, and unknown keys are ignored. A failure must be a
    // string with an exact raw name, and an unknown name refuses the whole reply even when a
    // result is present.
    const Case cases[] = {
        {R"({})", true, std::nullopt, std::nullopt},
        {R"({"result":null})", true, std::nullopt, std::nullopt},
        {R"({"result":null,"failure":null})", true, std::nullopt, std::nullopt},
        {R"({"result":{"a":null}})", true, JSON(JSONObject{{"a", JSON()}}), std::nullopt},
        {R"({"failure":"moving","other":1})", true, std::nullopt, BridgeFailure::moving},
        {R"({"result":[1],"failure":"off"})", true, JSON(JSONArray{JSON(1)}), BridgeFailure::off},
        {R"({"failure":"timeout"})", false},
        {R"({"result":1,"failure":"timeout"})", false},
        {R"({"result":1,"failure":"Off"})", false},
        {R"({"failure":3})", false},
        {R"({"failure":["off"]})", false},
        {R"([])", false},
        {R"(null)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (!c.reads) {
            EXPECT_THROW(BridgeReply::decode(c.text), JSONReadError);
            continue;
        }
        BridgeReply reply = BridgeReply::decode(c.text);
        EXPECT_EQ(reply.result, c.result);
        EXPECT_EQ(reply.failure, c.failure);
    }
}

TEST(BridgeScopeTest, EqualityIgnoresOrderAndComparesCanonicalText) {
    // projectIDs compare as a set, ignoring order, and are compared as canonical text, so the
    // precomposed and combining-accent forms of the same word are equal.
    BridgeScope scope{false, {"a", "b"}, true};
    EXPECT_EQ(scope, (BridgeScope{false, {"b", "a"}, true}));
    EXPECT_NE(scope, (BridgeScope{false, {"a", "b"}, false}));
    EXPECT_NE(scope, (BridgeScope{true, {"a", "b"}, true}));
    EXPECT_NE(scope, (BridgeScope{false, {"a"}, true}));
    EXPECT_NE(scope, (BridgeScope{false, {"a", "c"}, true}));
    // "é" precomposed and as "e" with a combining acute accent.
    EXPECT_EQ((BridgeScope{false, {"caf\u00e9"}, false}), (BridgeScope{false, {"cafe\u0301"}, false}));
}

TEST(ConnectionRecordTest, WritesCredentialOnlyWhenPresent) {
    // A disabled record writes no credential key at all, and its scope still carries all three
    // keys.
    JSON disabled = JSON::parse(ConnectionRecord::disabled().encoded());
    EXPECT_EQ(disabled, JSON::parse(R"({"enabled":false,"scope":{"allRecordings":false,"projectIDs":[],)"
                                    R"("allowNotes":false}})"));

    // The duplicate "p1" collapses, so the written projectIDs array has two entries.
    ConnectionRecord enabled{true, std::string(64, 'a'), BridgeScope{false, {"p1", "p2", "p1"}, false}};
    std::string text = enabled.encoded();
    // The encoding is a single line.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    JSON written = JSON::parse(text);
    EXPECT_EQ(written.object()->at("credential"), JSON(std::string(64, 'a')));
    EXPECT_EQ(written.object()->at("scope").object()->at("projectIDs").array()->size(), 2u);

    ConnectionRecord back = ConnectionRecord::decode(text);
    EXPECT_EQ(back.enabled, enabled.enabled);
    EXPECT_EQ(back.credential, enabled.credential);
    EXPECT_EQ(back.scope, enabled.scope);
}

TEST(ConnectionRecordTest, ReadingTable) {
    struct Case {
        const char* text;
        bool reads;
        std::optional<std::string> credential = std::nullopt;
        std::size_t projectCount = 0;
    };
    // A missing credential and a null one both read as no credential, and duplicate project IDs
    // collapse: three entries give two. enabled must be a boolean, and all three scope keys are
    // required with their exact types. Key names are case-sensitive. Decoding does not check the
    // credential's format; a bare "k" is accepted here.
    const Case cases[] = {
        {R"({"enabled":true,"credential":"k","scope":{"allRecordings":false,"projectIDs":["x"],"allowNotes":true}})",
         true, "k", 1},
        {R"({"enabled":false,"credential":null,"scope":{"allRecordings":false,"projectIDs":[],"allowNotes":false}})",
         true, std::nullopt, 0},
        {R"({"scope":{"allowNotes":false,"projectIDs":["a","a","b"],"allRecordings":true},"enabled":false,"x":1})",
         true, std::nullopt, 2},
        {R"({"enabled":false})", false},
        {R"({"enabled":1,"scope":{"allRecordings":false,"projectIDs":[],"allowNotes":false}})", false},
        {R"({"enabled":"true","scope":{"allRecordings":false,"projectIDs":[],"allowNotes":false}})", false},
        {R"({"enabled":true,"credential":7,"scope":{"allRecordings":false,"projectIDs":[],"allowNotes":false}})",
         false},
        {R"({"enabled":true,"scope":null})", false},
        {R"({"enabled":true,"scope":{"projectIDs":[],"allowNotes":false}})", false},
        {R"({"enabled":true,"scope":{"allRecordings":false,"allowNotes":false}})", false},
        {R"({"enabled":true,"scope":{"allRecordings":false,"projectIDs":[]}})", false},
        {R"({"enabled":true,"scope":{"allRecordings":0,"projectIDs":[],"allowNotes":false}})", false},
        {R"({"enabled":true,"scope":{"allRecordings":false,"projectIDs":null,"allowNotes":false}})", false},
        {R"({"enabled":true,"scope":{"allRecordings":false,"projectIDs":["a",1],"allowNotes":false}})", false},
        {R"({"Enabled":true,"scope":{"allRecordings":false,"projectIDs":[],"allowNotes":false}})", false},
        {R"("enabled")", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (!c.reads) {
            EXPECT_THROW(ConnectionRecord::decode(c.text), JSONReadError);
            continue;
        }
        ConnectionRecord record = ConnectionRecord::decode(c.text);
        EXPECT_EQ(record.credential, c.credential);
        EXPECT_EQ(record.scope.projectIDs.size(), c.projectCount);
    }
}

TEST(ConnectionRecordTest, UnknownKeysAreDroppedWhenWrittenAgain) {
    // Unknown keys at the top level and inside scope decode without error but are not kept, so
    // writing the record again drops them.
    ConnectionRecord record = ConnectionRecord::decode(
        R"({"enabled":false,"note":"x","scope":{"allRecordings":true,"projectIDs":[],"allowNotes":true,"more":2}})");
    JSON written = JSON::parse(record.encoded());
    EXPECT_EQ(written.object()->count("note"), 0u);
    EXPECT_EQ(written.object()->at("scope").object()->count("more"), 0u);
}

}  // namespace
}  // namespace brelm
