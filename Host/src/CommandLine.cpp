#include "CommandLine.hpp"

namespace brelm::host {

namespace {

std::optional<Command::Verb> verbNamed(std::string_view name) {
    using Verb = Command::Verb;
    static constexpr std::pair<std::string_view, Verb> verbs[] = {
        {"enable", Verb::enable},     {"scope", Verb::scope},   {"disconnect", Verb::disconnect},
        {"shutdown", Verb::shutdown}, {"restore", Verb::restore}, {"check", Verb::check},
        {"status", Verb::status},     {"invalidate", Verb::invalidate}, {"quit", Verb::quit},
    };
    for (const auto& [word, verb] : verbs) {
        if (word == name) return verb;
    }
    return std::nullopt;
}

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

std::vector<std::string_view> words(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> result;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t start = line.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) break;
        const std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
        result.push_back(line.substr(start, end - start));
        at = end;
    }
    return result;
}

std::optional<BridgeScope> parseScope(const std::vector<std::string_view>& arguments, bool allowNone) {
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
    const auto verb = verbNamed(all[0]);
    if (!verb) return std::nullopt;
    const std::vector<std::string_view> arguments(all.begin() + 1, all.end());

    Command command;
    command.verb = *verb;
    switch (*verb) {
        case Command::Verb::enable:
        case Command::Verb::scope: {
            auto scope = parseScope(arguments, *verb == Command::Verb::scope);
            if (!scope) return std::nullopt;
            command.scope = std::move(*scope);
            return command;
        }
        case Command::Verb::invalidate:
            if (arguments.size() > 1 || (arguments.size() == 1 && arguments[0] != "clear")) return std::nullopt;
            command.clearCursors = arguments.size() == 1;
            return command;
        default:
            if (!arguments.empty()) return std::nullopt;
            return command;
    }
}

}  // namespace brelm::host
