#include "mcp/MessageText.hpp"

#include "brelm/JSON.hpp"

namespace brelm::mcp::MessageText {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isScalarCharacter(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
           c == '.';
}

// Walks the structure of a JSON text without building values. Nesting is
// followed with a stack of its own, so no depth of input reaches the call stack.
class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    std::size_t at() const { return at_; }
    bool atEnd() {
        skipSpace();
        return at_ == text_.size();
    }
    // Consumes `c` (after white space) when it comes next.
    bool take(char c) {
        skipSpace();
        if (at_ == text_.size() || text_[at_] != c) return false;
        ++at_;
        return true;
    }
    bool next(char c) {
        skipSpace();
        return at_ < text_.size() && text_[at_] == c;
    }
    // The text of the next value, or nothing when it is not sound.
    std::optional<std::string_view> value() {
        skipSpace();
        const std::size_t start = at_;
        if (!skipValue()) return std::nullopt;
        return text_.substr(start, at_ - start);
    }
    // The next string's text, quotes included.
    std::optional<std::string_view> string() {
        skipSpace();
        const std::size_t start = at_;
        if (!skipString()) return std::nullopt;
        return text_.substr(start, at_ - start);
    }

private:
    void skipSpace() {
        while (at_ < text_.size() && isSpace(text_[at_])) ++at_;
    }

    bool skipString() {
        if (at_ == text_.size() || text_[at_] != '"') return false;
        for (++at_; at_ < text_.size(); ++at_) {
            if (text_[at_] == '\\') ++at_;
            else if (text_[at_] == '"') {
                ++at_;
                return true;
            }
        }
        return false;
    }

    bool skipScalar() {
        const std::size_t start = at_;
        while (at_ < text_.size() && isScalarCharacter(text_[at_])) ++at_;
        return at_ > start;
    }

    // A key and its colon, at the start of an object member.
    bool skipKey() { return !!string() && take(':'); }

    bool skipValue() {
        std::string closers;  // of the containers the scan is inside, innermost last
        for (;;) {
            skipSpace();
            if (at_ == text_.size()) return false;
            const char c = text_[at_];
            if (c == '{' || c == '[') {
                closers.push_back(c == '{' ? '}' : ']');
                ++at_;
                if (!take(closers.back())) {
                    if (closers.back() == '}' && !skipKey()) return false;
                    continue;  // the container's first value
                }
                closers.pop_back();
            } else if (!(c == '"' ? skipString() : skipScalar())) {
                return false;
            }
            // A value has ended: close what it ends, or go on to the next member or element.
            for (;;) {
                if (closers.empty()) return true;
                if (take(closers.back())) {
                    closers.pop_back();
                    continue;
                }
                if (!take(',')) return false;
                if (closers.back() == '}' && !skipKey()) return false;
                break;
            }
        }
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

std::optional<std::string> decodedKey(std::string_view text) {
    try {
        const JSON key = JSON::parse(text);
        return *key.string();
    } catch (const JSONReadError&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::vector<Member>> objectMembers(std::string_view text) {
    Scanner scanner(text);
    if (!scanner.take('{')) return std::nullopt;
    std::vector<Member> members;
    if (!scanner.take('}')) {
        do {
            const auto key = scanner.string();
            if (!key || !scanner.take(':')) return std::nullopt;
            const auto value = scanner.value();
            if (!value) return std::nullopt;
            members.push_back(Member{decodedKey(*key), *value});
        } while (scanner.take(','));
        if (!scanner.take('}')) return std::nullopt;
    }
    if (!scanner.atEnd()) return std::nullopt;
    return members;
}

std::optional<std::vector<std::string_view>> arrayElements(std::string_view text) {
    Scanner scanner(text);
    if (!scanner.take('[')) return std::nullopt;
    std::vector<std::string_view> elements;
    if (!scanner.take(']')) {
        do {
            const auto value = scanner.value();
            if (!value) return std::nullopt;
            elements.push_back(*value);
        } while (scanner.take(','));
        if (!scanner.take(']')) return std::nullopt;
    }
    if (!scanner.atEnd()) return std::nullopt;
    return elements;
}

bool looksLikeArray(std::string_view text) { return Scanner(text).next('['); }

}  // namespace brelm::mcp::MessageText
