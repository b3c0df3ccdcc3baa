#pragma once

// The values that both processes share and that travel over the bridge
// socket: failures, protocol constants, request and reply, access scope and
// connection record.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brelm/JSON.hpp"
#include "brelm/Text.hpp"

namespace brelm {

// The ten failures of the bridge, in this order.
enum class BridgeFailure {
    off,
    unavailable,
    unsafeConfiguration,
    invalidRequest,
    unauthorized,
    staleCursor,
    moving,
    incompatible,
    readError,
    responseTooLarge,
};

inline constexpr BridgeFailure allBridgeFailures[] = {
    BridgeFailure::off,          BridgeFailure::unavailable, BridgeFailure::unsafeConfiguration,
    BridgeFailure::invalidRequest, BridgeFailure::unauthorized, BridgeFailure::staleCursor,
    BridgeFailure::moving,       BridgeFailure::incompatible, BridgeFailure::readError,
    BridgeFailure::responseTooLarge,
};

// The case name, which is also the failure's form on the wire.
std::string_view rawValue(BridgeFailure failure) noexcept;
// The case whose raw value equals `text` exactly (letter case counts).
std::optional<BridgeFailure> bridgeFailure(std::string_view rawValue) noexcept;
// The fixed user-facing text.
std::string_view message(BridgeFailure failure) noexcept;

// A bridge operation failed with `failure`. The detail, when there is one,
// tells the operator what exactly failed (a path and its mode, a project id);
// it never travels over the socket and changes nothing that the user is shown,
// which is the failure's fixed message alone.
class BridgeError : public std::exception {
public:
    explicit BridgeError(BridgeFailure failure) noexcept : failure_(failure) {}
    BridgeError(BridgeFailure failure, std::string detail);
    BridgeFailure failure() const noexcept { return failure_; }
    // Empty when the failure carries none.
    std::string_view detail() const noexcept;
    const char* what() const noexcept override;

private:
    BridgeFailure failure_;
    // Shared, so that copying the exception cannot throw.
    std::shared_ptr<const std::string> detail_;
};

namespace BridgeProtocol {
inline constexpr std::int64_t version = 1;
inline constexpr std::size_t maxRequestBytes = 16384;
inline constexpr std::size_t maxResponseBytes = 262144;

// 32 bytes of the system's secure random generator as 64 lowercase hex digits.
std::string randomToken();
// SHA-256 of `bytes` as 64 lowercase hex digits.
std::string fingerprint(std::string_view bytes);

// Incremental form of `fingerprint`, for hashing text as it is produced.
class Fingerprinter {
public:
    Fingerprinter();
    ~Fingerprinter();
    Fingerprinter(const Fingerprinter&) = delete;
    Fingerprinter& operator=(const Fingerprinter&) = delete;
    void update(std::string_view bytes);
    // The digest of everything given so far; the object is then spent.
    std::string finish();

private:
    void* context_;
};
}  // namespace BridgeProtocol

// One request, from the client to the host. Immutable once built.
class BridgeRequest {
public:
    BridgeRequest(std::string credential, std::string method, JSONObject params, std::int64_t bridgeAPIVersion)
        : bridgeAPIVersion_(bridgeAPIVersion),
          credential_(std::move(credential)),
          method_(std::move(method)),
          params_(std::move(params)) {}

    std::int64_t bridgeAPIVersion() const noexcept { return bridgeAPIVersion_; }
    const std::string& credential() const noexcept { return credential_; }
    const std::string& method() const noexcept { return method_; }
    const JSONObject& params() const noexcept { return params_; }

    JSON toJSON() const;
    // Needs all four keys with their types; other keys are ignored.
    // Throws JSONReadError.
    static BridgeRequest fromJSON(const JSON& value);
    // The default writer's text (compact, slashes escaped). Throws JSONWriteError.
    std::string encoded() const;
    // Throws JSONReadError.
    static BridgeRequest decode(std::string_view text);

private:
    std::int64_t bridgeAPIVersion_;
    std::string credential_;
    std::string method_;
    JSONObject params_;
};

// One reply, from the host to the client. An absent field is left out.
struct BridgeReply {
    std::optional<JSON> result;
    std::optional<BridgeFailure> failure;

    static BridgeReply withResult(JSON result) { return BridgeReply{std::move(result), std::nullopt}; }
    static BridgeReply withFailure(BridgeFailure failure) { return BridgeReply{std::nullopt, failure}; }

    JSON toJSON() const;
    // A missing or null key leaves its field absent; a "failure" that names no
    // case makes the reply unreadable. Throws JSONReadError. The result is
    // moved out of `value`, not copied: it may be large.
    static BridgeReply fromJSON(JSON value);
    std::string encoded() const;
    static BridgeReply decode(std::string_view text);
};

// The allowed content.
struct BridgeScope {
    bool allRecordings = false;
    text::TextSet projectIDs;
    bool allowNotes = false;

    // Ids compare as canonical text; their order plays no part.
    friend bool operator==(const BridgeScope& a, const BridgeScope& b);

    JSON toJSON() const;
    static BridgeScope fromJSON(const JSON& value);  // throws JSONReadError
};

// The content of "connection.json".
struct ConnectionRecord {
    bool enabled = false;
    std::optional<std::string> credential;
    BridgeScope scope;

    // Off: not enabled, no credential, nothing granted.
    static ConnectionRecord disabled() { return ConnectionRecord{}; }

    JSON toJSON() const;
    static ConnectionRecord fromJSON(const JSON& value);  // throws JSONReadError
    std::string encoded() const;                          // default writer
    static ConnectionRecord decode(std::string_view text);  // throws JSONReadError
};

}  // namespace brelm
