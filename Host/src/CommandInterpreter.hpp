#pragma once

// The reference host's console: one command per input line, answered with
// exactly one line, "ok" or "error: <failure>: <message>", plus a line
// "status: <display text>" whenever the status an operation settles in
// differs from the last one printed.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brelm/BridgeConnection.hpp"

namespace brelm::host {

class CommandInterpreter {
public:
    using Output = std::function<void(std::string_view line)>;

    // `quit` is called once on the main executor for "quit", after the
    // answers of the readiness checks still running.
    CommandInterpreter(std::shared_ptr<BridgeConnection> connection, Output output, std::function<void()> quit,
                       std::function<Instant()> clock = [] { return std::chrono::system_clock::now(); });

    // Runs on the main executor, like everything here.
    void execute(std::string_view line);

    // Prints the status line when the status differs from the last one
    // printed. Called once an operation has finished, never halfway through
    // one, so that a state it only passes through is not shown.
    void reportStatus();

    // Runs `then` as soon as no readiness check is waiting for its answer, so
    // that input ending right after "check" still gets the answer line.
    // Callbacks waiting together run in the order they came.
    void whenIdle(std::function<void()> then);

    // The answer line of a failure.
    static std::string errorLine(BridgeFailure failure);

private:
    void answer(std::string_view line);
    void run(const std::function<void()>& operation);
    void check();
    void printStatus();
    void finishedCheck();

    std::shared_ptr<BridgeConnection> connection_;
    Output output_;
    std::function<void()> quit_;
    std::function<Instant()> clock_;
    std::optional<BridgeConnection::Status> lastStatus_;
    int pendingChecks_ = 0;
    std::vector<std::function<void()>> whenIdle_;
    bool quitting_ = false;  // "quit" came: later lines are not run
};

}  // namespace brelm::host
