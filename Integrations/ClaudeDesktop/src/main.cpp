#include <csignal>

#include "BrelmClaudeMCP.hpp"

int main() {
    // A host that closes our output must not kill us with SIGPIPE: the write fails instead.
    std::signal(SIGPIPE, SIG_IGN);
    return brelm::BrelmClaudeMCP::main();
}
