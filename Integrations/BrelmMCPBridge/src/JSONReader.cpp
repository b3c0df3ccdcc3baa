// Reading a JSON text into a JSON value.
//
// nlohmann/json's SAX parser does the strict RFC 8259 lexing (UTF-8 checks,
// escapes, control characters, trailing text) without recursion; the handler
// below builds our own value on an explicit stack of open containers, so the
// depth of the input never reaches the call stack.

#include "brelm/JSON.hpp"

#include "brelm/Text.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace brelm {
namespace {

// The parser's message quotes the input it last read, which may be any bytes
// (ill-formed UTF-8, control characters); the message is shown to peers and
// written as JSON text, so it keeps only the parser's own words.
std::string withoutInputBytes(std::string message) {
    if (const std::size_t quoted = message.find("; last read: "); quoted != std::string::npos) message.resize(quoted);
    return message;
}

// The form under which two keys count as the same: canonical equivalence.
// An ASCII text is already its own composed form.
std::string canonicalKey(std::string_view key) {
    return text::isASCII(key) ? std::string(key) : text::nfc(key);
}

class ValueBuilder {
public:
    using Json = nlohmann::json;

    bool null() { return put(JSON(nullptr)); }
    bool boolean(bool flag) { return put(JSON(flag)); }
    // Every number is held as a double: integers take the nearest one. The
    // parser itself refuses a number whose double would be infinite.
    bool number_integer(Json::number_integer_t number) { return put(JSON(static_cast<double>(number))); }
    bool number_unsigned(Json::number_unsigned_t number) { return put(JSON(static_cast<double>(number))); }
    bool number_float(Json::number_float_t number, const Json::string_t&) { return put(JSON(number)); }
    // The lexer clears its token buffer before the next token, so its text can be taken.
    bool string(Json::string_t& text) { return put(JSON(std::move(text))); }
    bool binary(Json::binary_t&) { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) { return open(JSON(JSONObject{})); }
    bool key(Json::string_t& key);
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(JSON(JSONArray{})); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        return fail(withoutInputBytes(error.what()));
    }

    const std::string& error() const { return error_; }
    JSON takeResult() { return std::move(result_); }

private:
    // One container still being read.
    struct OpenContainer {
        JSON value;
        // The key whose value comes next (objects only).
        std::string pendingKey;
        // Canonical forms of the keys read so far; made only once a non-ASCII
        // key appears, since byte equality decides among ASCII keys.
        std::optional<std::unordered_set<std::string>> canonicalKeys;
    };

    bool open(JSON container) {
        if (open_.size() >= JSON::maxReadDepth) return fail("JSON nests deeper than the reader allows");
        open_.push_back(OpenContainer{std::move(container), {}, std::nullopt});
        return true;
    }

    bool close() {
        JSON finished = std::move(open_.back().value);
        open_.pop_back();
        return put(std::move(finished));
    }

    bool put(JSON value) {
        if (open_.empty()) {
            result_ = std::move(value);
            return true;
        }
        OpenContainer& top = open_.back();
        if (JSONArray* elements = top.value.array()) {
            elements->push_back(std::move(value));
        } else {
            top.value.object()->emplace(std::move(top.pendingKey), std::move(value));
        }
        return true;
    }

    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }

    std::vector<OpenContainer> open_;
    JSON result_;
    std::string error_;
};

bool ValueBuilder::key(Json::string_t& key) {
    OpenContainer& top = open_.back();
    const JSONObject& members = *top.value.object();
    if (!top.canonicalKeys && text::isASCII(key)) {
        if (members.contains(key)) return fail("duplicate key in a JSON object");
    } else {
        if (!top.canonicalKeys) {
            // Until now every key was ASCII, hence its own canonical form.
            top.canonicalKeys.emplace();
            for (const auto& member : members) top.canonicalKeys->insert(member.first);
        }
        if (!top.canonicalKeys->insert(canonicalKey(key)).second) return fail("duplicate key in a JSON object");
    }
    top.pendingKey = std::move(key);
    return true;
}

}  // namespace

JSON JSON::parse(std::string_view text) {
    // The lexer takes a NUL byte for the end of the input, which would let
    // anything after one pass unread; no well-formed text holds a raw NUL.
    if (text.find('\0') != std::string_view::npos) throw JSONReadError("raw NUL byte in JSON text");
    ValueBuilder builder;
    bool complete = false;
    try {
        complete = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                             /*strict=*/true, /*ignore_comments=*/false);
    } catch (const nlohmann::json::exception& error) {
        // The SAX path reports through parse_error; this only guards the reader's own error contract.
        throw JSONReadError(withoutInputBytes(error.what()));
    }
    if (!complete) throw JSONReadError(builder.error().empty() ? "invalid JSON" : builder.error());
    return builder.takeResult();
}

}  // namespace brelm
