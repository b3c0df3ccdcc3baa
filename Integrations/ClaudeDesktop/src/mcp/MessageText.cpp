#include "mcp/MessageText.hpp"

#include <unicode/utf8.h>

#include <cstdint>
#include <new>

#include "brelm/JSON.hpp"

namespace brelm::mcp::MessageText {

namespace {

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Walks a JSON text as RFC 8259 writes it, without building values: strings
// well-formed UTF-8 with valid escapes and no raw control characters, numbers
// and literals in their exact grammar. What only a value can break (a lone
// surrogate escape, a duplicate key, a number past a double's range) passes.
// Nesting is followed with a stack of its own, so no depth of input reaches
// the call stack.
class Scanner {
public:
    // A byte order mark before the text is passed over, as the value reader passes over it.
    explicit Scanner(std::string_view text)
        : text_(text), at_(text.starts_with(byteOrderMark) ? byteOrderMark.size() : 0) {}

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
        for (++at_; at_ < text_.size();) {
            const auto c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                if (!skipEscape()) return false;
            } else if (c >= 0x80) {
                if (!skipEncodedCharacter()) return false;
            } else {
                ++at_;
            }
        }
        return false;
    }

    bool skipEscape() {
        if (++at_ == text_.size()) return false;
        const char c = text_[at_++];
        if (c != 'u') return std::string_view("\"\\/bfnrt").find(c) != std::string_view::npos;
        for (int i = 0; i < 4; ++i, ++at_) {
            if (at_ == text_.size() || !isHexDigit(text_[at_])) return false;
        }
        return true;
    }

    // One character of two to four bytes, as ICU decodes UTF-8: no overlong form, no surrogate,
    // nothing past U+10FFFF.
    bool skipEncodedCharacter() {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text_.data());
        auto offset = static_cast<std::int32_t>(at_);
        UChar32 c;
        U8_NEXT(bytes, offset, static_cast<std::int32_t>(text_.size()), c);
        at_ = static_cast<std::size_t>(offset);
        return c >= 0;
    }

    bool skipDigits() {
        const std::size_t start = at_;
        while (at_ < text_.size() && isDigit(text_[at_])) ++at_;
        return at_ > start;
    }

    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
    bool skipNumber() {
        if (text_[at_] == '-') ++at_;
        if (at_ < text_.size() && text_[at_] == '0') {
            ++at_;
        } else if (!skipDigits()) {
            return false;
        }
        if (at_ < text_.size() && text_[at_] == '.') {
            ++at_;
            if (!skipDigits()) return false;
        }
        if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
            ++at_;
            if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
            if (!skipDigits()) return false;
        }
        return true;
    }

    bool skipLiteral() {
        for (const std::string_view literal : {"true", "false", "null"}) {
            if (text_.substr(at_).starts_with(literal)) {
                at_ += literal.size();
                return true;
            }
        }
        return false;
    }

    bool skipScalar() {
        const char c = text_[at_];
        if (c == '"') return skipString();
        if (c == '-' || isDigit(c)) return skipNumber();
        return skipLiteral();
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
            } else if (!skipScalar()) {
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
    std::size_t at_;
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

bool isJSONText(std::string_view text) {
    Scanner scanner(text);
    return scanner.value() && scanner.atEnd();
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
