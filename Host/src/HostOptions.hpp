#pragma once

// The command line of brelm-host.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "brelm/Protocol.hpp"

namespace brelm::host {

struct HostOptions {
    std::filesystem::path library;        // the sample library unless --library
    std::optional<BridgeScope> enable;    // --enable all|ID[,ID...], with --notes
    // How often the status is looked at again when nothing else happens, so
    // that "Connected" turns into "Waiting for Claude" on time.
    std::chrono::milliseconds statusInterval{1000};
    bool help = false;  // --help: show the usage, run nothing
};

// The usage text: on standard output for --help, on standard error after a
// bad command line.
std::string usage();

// Throws std::invalid_argument with a short reason for a bad command line.
// With --help the rest of the command line is not looked at.
HostOptions parseHostOptions(const std::vector<std::string>& arguments, std::filesystem::path defaultLibrary);

}  // namespace brelm::host
