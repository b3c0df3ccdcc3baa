/*
 * Turns the process arguments into HostOptions, with --help taking precedence over everything
 * else. The --enable value goes through the console's scope parser, so it accepts the same forms
 * as the "enable" command, and the usage text ends with the console's own command listing.
 */
#include "HostOptions.hpp"

#include <algorithm>
#include <stdexcept>

#include "CommandLine.hpp"

namespace brelm::host {

std::string usage() {
    return "usage: brelm-host [--library DIR] [--enable all|ID[,ID...]] [--notes]\n"
           "       brelm-host --help\n"
           "  --library DIR  serve the library folder DIR instead of the sample library\n"
           "  --enable       switch the connection on for all recordings or the listed projects\n"
           "  --notes        with --enable, also allow notes\n"
           "Commands on standard input, one per line:\n" +
           commandForms();
}

HostOptions parseHostOptions(const std::vector<std::string>& arguments, std::filesystem::path defaultLibrary) {
    HostOptions options;
    // Asking for help is answered whatever else the line holds.
    if (std::find(arguments.begin(), arguments.end(), "--help") != arguments.end()) {
        // The library stays an empty path here, since the default is only taken in below.
        options.help = true;
        return options;
    }
    options.library = std::move(defaultLibrary);
    std::optional<std::string> enable;
    bool notes = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        const auto value = [&]() -> const std::string& {
            // Calling value consumes the next argument by advancing i, so the loop never sees it
            // as an option; "--library --notes" takes "--notes" as the folder.
            if (i + 1 >= arguments.size()) throw std::invalid_argument(argument + " needs a value");
            return arguments[++i];
        };
        if (argument == "--library") {
            // A repeated option keeps its last value.
            options.library = value();
        } else if (argument == "--enable") {
            enable = value();
        } else if (argument == "--notes") {
            notes = true;
        } else {
            throw std::invalid_argument("unknown argument " + argument);
        }
    }
    if (notes && !enable) throw std::invalid_argument("--notes needs --enable");
    if (enable) {
        // The --enable value is a single word, and --notes adds "notes" as the second, so
        // parseScope sees e.g. "a,b" and "notes"; "none" is refused since allowNone is false.
        std::vector<std::string_view> scopeWords{*enable};
        if (notes) scopeWords.push_back("notes");
        options.enable = parseScope(scopeWords, false);
        if (!options.enable) throw std::invalid_argument("--enable takes all or a comma-separated list of project ids");
    }
    return options;
}

}  // namespace brelm::host
