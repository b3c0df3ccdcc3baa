#include "SignalPipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace brelm::host {

namespace {

// The one piece of process-wide state: where the handler writes. A handler
// can reach nothing else.
std::atomic<int> signalWriteFd{-1};

extern "C" void onStopSignal(int) {
    const int savedErrno = errno;
    const char byte = 1;
    const int fd = signalWriteFd.load();
    if (fd >= 0) [[maybe_unused]] ssize_t ignored = ::write(fd, &byte, 1);
    errno = savedErrno;
}

}  // namespace

SignalPipe::SignalPipe() {
    int fds[2];
    // Non-blocking: a full pipe already says "stop", so a dropped byte is harmless.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    read_.reset(fds[0]);
    write_.reset(fds[1]);
    signalWriteFd.store(write_.get());

    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &previousInt_);
    ::sigaction(SIGTERM, &action, &previousTerm_);
}

SignalPipe::~SignalPipe() {
    ::sigaction(SIGINT, &previousInt_, nullptr);
    ::sigaction(SIGTERM, &previousTerm_, nullptr);
    signalWriteFd.store(-1);
}

void SignalPipe::wake() const noexcept {
    const char byte = 1;
    [[maybe_unused]] ssize_t ignored = ::write(write_.get(), &byte, 1);
}

}  // namespace brelm::host
