/*
 * Parses one console line into a Command by splitting it into words, looking the first word up in
 * the verb table and checking the rest against that verb's argument form; any mismatch yields
 * nothing and no partial command. The same table supplies the usage listing and the argument form
 * that whyNoCommand shows, so a verb added there is parsed, listed and explained alike. Diagnosis
 * is separate from parsing: whyNoCommand works the reason out again from the raw line after
 * parseCommand has refused it.
 */
#include "CommandLine.hpp"

namespace brelm::host {

namespace {

// The arguments text starts with a space when not empty, so word plus arguments reads as one form,
// e.g. "invalidate [clear]".
struct VerbForm {
    std::string_view word;
    Command::Verb verb;
    std::string_view arguments;  // as the usage shows them
};

// The order here is the order of the usage listing; words are distinct, so the first match in
// verbNamed is the only one.
constexpr VerbForm verbForms[] = {
    {"enable", Command::Verb::enable, " all|ID[,ID...] [notes]"},
    {"scope", Command::Verb::scope, " all|none|ID[,ID...] [notes]"},
    {"disconnect", Command::Verb::disconnect, ""},
    {"shutdown", Command::Verb::shutdown, ""},
    {"restore", Command::Verb::restore, ""},
    {"check", Command::Verb::check, ""},
    {"status", Command::Verb::status, ""},
    {"invalidate", Command::Verb::invalidate, " [clear]"},
    {"quit", Command::Verb::quit, ""},
};

const VerbForm* verbNamed(std::string_view name) {
    for (const VerbForm& form : verbForms) {
        if (form.word == name) return &form;
    }
    return nullptr;
}

// The line in quotes as it can be shown on one line of a terminal: control
// bytes, bytes past ASCII, quotes and backslashes as \xNN.
std::string quoted(std::string_view line) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string result = "\"";
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        // DEL (0x7f) and every byte above it are escaped too; e.g. a tab becomes \x09 and a double
        // quote becomes \x22, as hex[2] and hex[2].
        if (byte < 0x20 || byte >= 0x7f || c == '"' || c == '\\') {
            result += "\\x";
            result += hex[byte >> 4];
            result += hex[byte & 0xf];
        } else {
            result += c;
        }
    }
    return result + "\"";
}

// An empty piece anywhere refuses the whole list: "a,b" gives a and b, but "a,,b", ",a" and "a,"
// give nothing; for "a," the tail left after the comma is empty and fails on the next turn.
std::optional<text::TextSet> projectIDs(std::string_view list) {
    text::TextSet ids;
    while (true) {
        const std::size_t comma = list.find(',');
        const std::string_view id = list.substr(0, comma);
        if (id.empty()) return std::nullopt;
        ids.emplace(id);
        if (comma == std::string_view::npos) return ids;
        list.remove_prefix(comma + 1);
    }
}

}  // namespace

// E.g. "scope  a,b\tnotes\r" gives "scope", "a,b", "notes"; only a CR at the very end is dropped,
// and an empty or blank line gives no words.
std::vector<std::string_view> words(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> result;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t start = line.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) break;
        // find_first_of returns npos for the last word, so the end is clamped to the line's
        // length.
        const std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
        result.push_back(line.substr(start, end - start));
        at = end;
    }
    return result;
}

std::optional<BridgeScope> parseScope(const std::vector<std::string_view>& arguments, bool allowNone) {
    // One or two words only, and a second word must be exactly "notes"; this is checked before the
    // first word is looked at.
    if (arguments.empty() || arguments.size() > 2) return std::nullopt;
    BridgeScope scope;
    if (arguments.size() == 2) {
        if (arguments[1] != "notes") return std::nullopt;
        scope.allowNotes = true;
    }
    if (arguments[0] == "all") {
        scope.allRecordings = true;
    } else if (arguments[0] != "none") {
        auto ids = projectIDs(arguments[0]);
        if (!ids) return std::nullopt;
        scope.projectIDs = std::move(*ids);
    } else if (!allowNone) {
        return std::nullopt;
    }
    return scope;
}

std::optional<Command> parseCommand(std::string_view line) {
    const std::vector<std::string_view> all = words(line);
    if (all.empty()) return std::nullopt;
    const VerbForm* form = verbNamed(all[0]);
    // Verb words match exactly and case-sensitively: "Quit" is no command.
    if (form == nullptr) return std::nullopt;
    const std::vector<std::string_view> arguments(all.begin() + 1, all.end());

    Command command;
    command.verb = form->verb;
    switch (form->verb) {
        case Command::Verb::enable:
        case Command::Verb::scope: {
            auto scope = parseScope(arguments, form->verb == Command::Verb::scope);
            if (!scope) return std::nullopt;
            command.scope = std::move(*scope);
            return command;
        }
        case Command::Verb::invalidate:
            // "invalidate" alone gives clearCursors false, "invalidate clear" true; any other or
            // further word refuses the line.
            if (arguments.size() > 1 || (arguments.size() == 1 && arguments[0] != "clear")) return std::nullopt;
            command.clearCursors = arguments.size() == 1;
            return command;
        default:
            // The remaining verbs take no arguments, so "status now" is refused, not run as
            // "status".
            if (!arguments.empty()) return std::nullopt;
            return command;
    }
}

std::string commandForms() {
    std::string forms;
    // One line per verb, indented by two spaces, e.g. "  check\n".
    for (const VerbForm& form : verbForms) forms += "  " + std::string(form.word) + std::string(form.arguments) + "\n";
    return forms;
}

// The console calls this only for a line parseCommand refused; the CR is dropped here too so the
// quoted line shows no trailing \x0d.
NoCommand whyNoCommand(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::vector<std::string_view> all = words(line);
    if (all.empty()) return {"an empty line is no command; the commands are:", commandForms()};
    const VerbForm* form = verbNamed(all[0]);
    if (form == nullptr) return {quoted(all[0]) + " is no command; the commands are:", commandForms()};
    // A known verb with wrong arguments gets the whole line and the verb's form, with an empty
    // listing.
    return {quoted(line) + " does not fit the form " + std::string(form->word) + std::string(form->arguments), {}};
}

}  // namespace brelm::host
