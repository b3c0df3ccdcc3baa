/*
 * Each BridgeFailure is paired with a wire name and a user-facing message through a table indexed
 * by the enumeration's value, and BridgeError carries one failure plus an optional detail.
 * Requests, replies, scopes and connection records are built into and read from JSON objects. Each
 * decode parses the text and hands it to fromJSON, and each encoded writes what toJSON builds. The
 * shared required and optional helpers throw JSONReadError on a missing or mistyped member. Random
 * tokens come from getrandom and fingerprints from an OpenSSL SHA-256 context, both as lowercase
 * hex.
 */
#include "brelm/Protocol.hpp"

#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

namespace brelm {

namespace {

// rawValue is the name that goes over the wire and that what() reports; message is the text shown
// to the user.
struct FailureText {
    std::string_view rawValue;
    std::string_view message;
};

// Indexed by the enumeration's value; the order of the cases is fixed.
constexpr FailureText failureTexts[] = {
    {"off", "Enable the Claude Desktop connection in Brelm and choose allowed content."},
    {"unavailable", "Open Brelm to use this connection."},
    {"unsafeConfiguration", "The Brelm connection configuration needs attention. Reconnect in Brelm."},
    {"invalidRequest", "Invalid request. Check the tool's documented parameters."},
    {"unauthorized", "This item or project is unavailable within the current access scope."},
    {"staleCursor", "This page has expired or access/content changed. Enumerate again."},
    {"moving", "Brelm is moving its library. Try again when the move finishes."},
    {"incompatible", "The Brelm connection needs an update. Update Brelm or reinstall the Claude extension."},
    {"readError", "Saved content could not be read."},
    {"responseTooLarge", "This response exceeds the size limit. Request a smaller page; coverage is incomplete."},
};
// Only the count is checked, so a row added out of order still compiles but pairs a failure with
// the wrong texts.
static_assert(std::size(failureTexts) == std::size(allBridgeFailures));

// Expects the failure's value to be an index of the table; there is no bounds check.
const FailureText& textOf(BridgeFailure failure) noexcept { return failureTexts[static_cast<std::size_t>(failure)]; }

// Writes two lowercase digits per byte, high nibble first: the byte 0xA7 becomes "a7", so the
// result has twice count characters.
std::string hexDigits(const unsigned char* bytes, std::size_t count) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        hex.push_back(digits[bytes[i] >> 4]);
        hex.push_back(digits[bytes[i] & 0x0f]);
    }
    return hex;
}

// The returned reference points into `object` and is valid only while that object lives.
const JSON& requiredMember(const JSONObject& object, std::string_view key) {
    auto found = object.find(key);
    if (found == object.end()) throw JSONReadError("missing key \"" + std::string(key) + "\"");
    return found->second;
}

const std::string& requiredString(const JSONObject& object, std::string_view key) {
    const std::string* text = requiredMember(object, key).string();
    if (text == nullptr) throw JSONReadError("\"" + std::string(key) + "\" is not a string");
    return *text;
}

bool requiredBool(const JSONObject& object, std::string_view key) {
    std::optional<bool> flag = requiredMember(object, key).boolean();
    if (!flag) throw JSONReadError("\"" + std::string(key) + "\" is not a boolean");
    return *flag;
}

const JSONObject& requiredObject(const JSON& value, std::string_view what) {
    const JSONObject* object = value.object();
    if (object == nullptr) throw JSONReadError(std::string(what) + " is not an object");
    return *object;
}

// A version written as 1, 1.0 or 1e0 is the integer 1; a fraction, a value
// beyond the signed 64-bit range or a non-number is no version at all.
std::int64_t requiredInteger(const JSONObject& object, std::string_view key) {
    // 2^63 itself is an exact double but lies one past the largest int64, so it is refused with
    // >=. That keeps the final cast in range: 1e0 passes as 1, while 1.5, NaN and infinity are all
    // refused.
    std::optional<double> number = requiredMember(object, key).number();
    if (!number) throw JSONReadError("\"" + std::string(key) + "\" is not a number");
    constexpr double lowest = -9223372036854775808.0;  // -2^63, exact as a double
    constexpr double beyond = 9223372036854775808.0;   // 2^63
    if (!std::isfinite(*number) || std::trunc(*number) != *number || *number < lowest || *number >= beyond)
        throw JSONReadError("\"" + std::string(key) + "\" is not an integer");
    return static_cast<std::int64_t>(*number);
}

// A member that is missing or null counts as absent.
const JSON* optionalMember(const JSONObject& object, std::string_view key) {
    auto found = object.find(key);
    // An explicit null is treated exactly like a missing key, so callers never see a null member.
    if (found == object.end() || found->second.isNull()) return nullptr;
    return &found->second;
}

}  // namespace

std::string_view rawValue(BridgeFailure failure) noexcept { return textOf(failure).rawValue; }

// A linear search over every failure. An unknown name, or one that differs only in case, gives
// nullopt rather than a default.
std::optional<BridgeFailure> bridgeFailure(std::string_view rawValue) noexcept {
    for (BridgeFailure failure : allBridgeFailures) {
        if (textOf(failure).rawValue == rawValue) return failure;
    }
    return std::nullopt;
}

std::string_view message(BridgeFailure failure) noexcept { return textOf(failure).message; }

// An empty detail is stored as a null pointer. Holding the text through shared_ptr lets copies of
// the error share one string, and copying never allocates.
BridgeError::BridgeError(BridgeFailure failure, std::string detail)
    : failure_(failure), detail_(detail.empty() ? nullptr : std::make_shared<const std::string>(std::move(detail))) {}

std::string_view BridgeError::detail() const noexcept {
    return detail_ ? std::string_view(*detail_) : std::string_view();
}

// The table's names are string literals, so data() ends in a NUL and can serve as a C string.
const char* BridgeError::what() const noexcept { return textOf(failure_).rawValue.data(); }

namespace BridgeProtocol {

// 32 random bytes become 64 lowercase hex digits, the length a credential needs when a connection
// record is read.
std::string randomToken() {
    std::array<unsigned char, 32> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // getrandom may fill fewer bytes than asked, so the loop resumes at `filled`. EINTR
        // retries the same range.
        ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            // A token from anything weaker would be guessable; there is no fallback.
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<std::size_t>(got);
    }
    return hexDigits(bytes.data(), bytes.size());
}

std::string fingerprint(std::string_view bytes) {
    Fingerprinter digest;
    digest.update(bytes);
    return digest.finish();
}

// If initialisation fails the context is freed here, because the destructor does not run for an
// object whose constructor threw.
Fingerprinter::Fingerprinter() : context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr) throw std::bad_alloc();
    if (EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
        throw std::bad_alloc();
    }
}

Fingerprinter::~Fingerprinter() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Fingerprinter::update(std::string_view bytes) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size());
}

// For SHA-256 the length is 32, so the fingerprint is 64 hex digits.
std::string Fingerprinter::finish() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest.data(), &length);
    return hexDigits(digest.data(), length);
}

}  // namespace BridgeProtocol

JSON BridgeRequest::toJSON() const {
    return JSON(JSONObject{
        {"bridge_api_version", JSON(bridgeAPIVersion_)},
        {"credential", JSON(credential_)},
        {"method", JSON(method_)},
        {"params", JSON(params_)},
    });
}

BridgeRequest BridgeRequest::fromJSON(const JSON& value) {
    const JSONObject& object = requiredObject(value, "request");
    std::int64_t version = requiredInteger(object, "bridge_api_version");
    const std::string& credential = requiredString(object, "credential");
    const std::string& method = requiredString(object, "method");
    // The name is passed with quotes so the error reads "\"params\" is not an object".
    const JSONObject& params = requiredObject(requiredMember(object, "params"), "\"params\"");
    return BridgeRequest(credential, method, params, version);
}

std::string BridgeRequest::encoded() const { return toJSON().write(); }

BridgeRequest BridgeRequest::decode(std::string_view text) { return fromJSON(JSON::parse(text)); }

JSON BridgeReply::toJSON() const {
    JSONObject object;
    if (result) object.emplace("result", *result);
    if (failure) object.emplace("failure", JSON(rawValue(*failure)));
    return JSON(std::move(object));
}

// The value is taken by copy so the result member can be moved out of it. requiredObject has
// already checked it, so object() is not null below.
BridgeReply BridgeReply::fromJSON(JSON value) {
    requiredObject(value, "reply");
    JSONObject& object = *value.object();
    BridgeReply reply;
    // A null "result" counts as absent, so reply.result stays empty.
    if (optionalMember(object, "result") != nullptr) reply.result = std::move(object.find("result")->second);
    if (const JSON* failure = optionalMember(object, "failure")) {
        const std::string* text = failure->string();
        if (text == nullptr) throw JSONReadError("\"failure\" is not a string");
        // A failure name this build does not know is rejected rather than dropped, so an
        // unrecognised failure never reads as success.
        reply.failure = bridgeFailure(*text);
        if (!reply.failure) throw JSONReadError("\"failure\" names no failure");
    }
    return reply;
}

std::string BridgeReply::encoded() const { return toJSON().write(); }

BridgeReply BridgeReply::decode(std::string_view text) { return fromJSON(JSON::parse(text)); }

// Equal sizes plus every id of `a` found in `b` means the same members, since a set holds each id
// only once.
bool operator==(const BridgeScope& a, const BridgeScope& b) {
    if (a.allRecordings != b.allRecordings || a.allowNotes != b.allowNotes) return false;
    if (a.projectIDs.size() != b.projectIDs.size()) return false;
    // The set's own operator== compares bytes; ids are equal as canonical text.
    return std::all_of(a.projectIDs.begin(), a.projectIDs.end(),
                       [&](const std::string& id) { return b.projectIDs.contains(id); });
}

JSON BridgeScope::toJSON() const {
    // Sorted so that the same scope always writes the same file.
    std::vector<std::string> ids(projectIDs.begin(), projectIDs.end());
    std::sort(ids.begin(), ids.end());
    JSONArray array(ids.begin(), ids.end());
    return JSON(JSONObject{
        {"allRecordings", JSON(allRecordings)},
        {"projectIDs", JSON(std::move(array))},
        {"allowNotes", JSON(allowNotes)},
    });
}

BridgeScope BridgeScope::fromJSON(const JSON& value) {
    const JSONObject& object = requiredObject(value, "scope");
    BridgeScope scope;
    scope.allRecordings = requiredBool(object, "allRecordings");
    const JSONArray* ids = requiredMember(object, "projectIDs").array();
    if (ids == nullptr) throw JSONReadError("\"projectIDs\" is not an array");
    // Repeated ids in the array collapse into one entry of the set, so the scope does not remember
    // them.
    for (const JSON& id : *ids) {
        const std::string* text = id.string();
        if (text == nullptr) throw JSONReadError("a project id is not a string");
        scope.projectIDs.insert(*text);
    }
    scope.allowNotes = requiredBool(object, "allowNotes");
    return scope;
}

// An absent credential is left out of the object; on reading, a null credential is taken as absent
// too.
JSON ConnectionRecord::toJSON() const {
    JSONObject object{
        {"enabled", JSON(enabled)},
        {"scope", scope.toJSON()},
    };
    if (credential) object.emplace("credential", JSON(*credential));
    return JSON(std::move(object));
}

ConnectionRecord ConnectionRecord::fromJSON(const JSON& value) {
    const JSONObject& object = requiredObject(value, "record");
    ConnectionRecord record;
    record.enabled = requiredBool(object, "enabled");
    if (const JSON* credential = optionalMember(object, "credential")) {
        const std::string* text = credential->string();
        if (text == nullptr) throw JSONReadError("\"credential\" is not a string");
        record.credential = *text;
    }
    // The scope is read after the flags, so a malformed scope still fails the whole record with
    // JSONReadError.
    record.scope = BridgeScope::fromJSON(requiredMember(object, "scope"));
    return record;
}

std::string ConnectionRecord::encoded() const { return toJSON().write(); }

ConnectionRecord ConnectionRecord::decode(std::string_view text) { return fromJSON(JSON::parse(text)); }

}  // namespace brelm
