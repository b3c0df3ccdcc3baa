#pragma once

#include "HostOptions.hpp"

namespace brelm::host {

// Serves the library of `options` until standard input ends, "quit", SIGINT or
// SIGTERM; returns the process's exit status. Throws, having touched nothing,
// when another host serves the same private directory.
int runHost(const HostOptions& options);

}  // namespace brelm::host
