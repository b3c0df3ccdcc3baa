#pragma once

// The thread that reads the console: it hands over each input line and, once,
// the end of the input or the stop signal. It never touches the connection;
// its callbacks post to the main executor.

#include <functional>
#include <string>
#include <thread>

#include "SignalPipe.hpp"

namespace brelm::host {

class InputReader {
public:
    enum class End { input, signal };

    InputReader(int inputFd, const SignalPipe& stop, std::function<void(std::string line)> onLine,
                std::function<void(End)> onEnd);
    // Wakes the thread through the pipe and joins it.
    ~InputReader();
    InputReader(const InputReader&) = delete;
    InputReader& operator=(const InputReader&) = delete;

private:
    void run(int inputFd);

    const SignalPipe& stop_;
    std::function<void(std::string)> onLine_;
    std::function<void(End)> onEnd_;
    std::thread thread_;
};

}  // namespace brelm::host
