/*
 * Runs a thread that waits on the input descriptor and the stop pipe together, cuts the input into
 * lines at each line feed, hands each to onLine, then calls onEnd once and returns. The destructor
 * wakes it through the same pipe and joins it.
 */
#include "InputReader.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace brelm::host {

InputReader::InputReader(int inputFd, const SignalPipe& stop, std::function<void(std::string)> onLine,
                         std::function<void(End)> onEnd)
    : stop_(stop), onLine_(std::move(onLine)), onEnd_(std::move(onEnd)), thread_([this, inputFd] { run(inputFd); }) {}

InputReader::~InputReader() {
    stop_.wake();
    // After the join no callback runs any more, so they may capture objects that outlive the
    // reader.
    thread_.join();
}

void InputReader::run(int inputFd) {
    std::string pending;
    char buffer[4096];
    while (true) {
        pollfd fds[2] = {{inputFd, POLLIN, 0}, {stop_.readFd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            onEnd_(End::input);
            return;
        }
        // The stop pipe is checked first, so a signal wins even while input is also ready.
        if (fds[1].revents != 0) {
            onEnd_(End::signal);
            return;
        }
        const ssize_t got = ::read(inputFd, buffer, sizeof buffer);
        // EAGAIN allows a non-blocking input descriptor; the loop polls again.
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) {
            // A last line without its line feed still counts.
            if (!pending.empty()) onLine_(std::move(pending));
            onEnd_(End::input);
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
        std::size_t newline;
        // A CR before the line feed stays in the line; for "ab\ncd" only "ab" goes out and "cd"
        // waits for more.
        while ((newline = pending.find('\n')) != std::string::npos) {
            onLine_(pending.substr(0, newline));
            pending.erase(0, newline + 1);
        }
    }
}

}  // namespace brelm::host
