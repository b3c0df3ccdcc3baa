#pragma once

// A self-pipe that becomes readable on SIGINT or SIGTERM, or when the host
// itself asks its input thread to stop.

#include <csignal>

#include "brelm/UniqueFd.hpp"

namespace brelm::host {

class SignalPipe {
public:
    // Creates the pipe and routes SIGINT and SIGTERM into it; the previous
    // handlers come back on destruction. One instance per process.
    SignalPipe();
    ~SignalPipe();
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;

    int readFd() const noexcept { return read_.get(); }
    // Makes the pipe readable, as a signal would.
    void wake() const noexcept;

private:
    UniqueFd read_;
    UniqueFd write_;
    struct sigaction previousInt_ {};
    struct sigaction previousTerm_ {};
};

}  // namespace brelm::host
