// brelm-host: the reference host. It plays the Brelm application on this
// machine: serves a library folder through the bridge and takes its
// connection commands on standard input.

#include <csignal>
#include <iostream>
#include <stdexcept>

#include "HostOptions.hpp"
#include "HostProcess.hpp"
#include "OperatorOutput.hpp"

int main(int argc, char** argv) {
    // A reader that goes away must not kill the host: the write fails instead.
    std::signal(SIGPIPE, SIG_IGN);
    brelm::host::HostOptions options;
    try {
        options = brelm::host::parseHostOptions({argv + 1, argv + argc}, BRELM_SAMPLE_LIBRARY);
    } catch (const std::invalid_argument& error) {
        brelm::host::tellOperator(error.what(), brelm::host::usage());
        return 2;
    }
    if (options.help) {
        std::cout << brelm::host::usage() << std::flush;
        return 0;
    }
    try {
        return brelm::host::runHost(options);
    } catch (const std::exception& error) {
        brelm::host::tellOperator(error.what());
        return 1;
    }
}
