/*
 * Hands the process over to the extension's main and returns its status.
 */
#include "BrelmClaudeMCP.hpp"

int main() { return brelm::BrelmClaudeMCP::main(); }
