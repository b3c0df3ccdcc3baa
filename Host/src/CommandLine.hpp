#pragma once

// Parsing of the console's command lines into commands, kept apart from
// running them so that every malformed line is refused before anything runs.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brelm/Protocol.hpp"

namespace brelm::host {

struct Command {
    enum class Verb { enable, scope, disconnect, shutdown, restore, check, status, invalidate, quit };

    Verb verb = Verb::status;
    BridgeScope scope;         // enable, scope
    bool clearCursors = false;  // invalidate clear
};

// The line's words, split at spaces and tabs (a trailing CR is dropped).
std::vector<std::string_view> words(std::string_view line);

// "all", "none" (when `allowNone`) or comma-separated project ids, then an
// optional "notes". Nothing for anything else.
std::optional<BridgeScope> parseScope(const std::vector<std::string_view>& arguments, bool allowNone);

// Nothing for a line that is no command.
std::optional<Command> parseCommand(std::string_view line);

// Every command with the form of its arguments, one per line.
std::string commandForms();

// For the operator, why `line` is no command: the word that names none, with
// the commands there are as `listing`, or the form the named command takes.
struct NoCommand {
    std::string reason;   // one line
    std::string listing;  // one command a line, or empty
};
NoCommand whyNoCommand(std::string_view line);

}  // namespace brelm::host
