#include "CommandInterpreter.hpp"

#include <iostream>
#include <utility>

#include "CommandLine.hpp"

namespace brelm::host {

CommandInterpreter::CommandInterpreter(std::shared_ptr<BridgeConnection> connection, Output output,
                                       std::function<void()> quit, std::function<Instant()> clock)
    : connection_(std::move(connection)),
      output_(std::move(output)),
      quit_(std::move(quit)),
      clock_(std::move(clock)) {}

std::string CommandInterpreter::errorLine(BridgeFailure failure) {
    return "error: " + std::string(rawValue(failure)) + ": " + std::string(message(failure));
}

void CommandInterpreter::execute(std::string_view line) {
    const std::optional<Command> command = parseCommand(line);
    if (!command) {
        answer(errorLine(BridgeFailure::invalidRequest));
        return;
    }
    using Verb = Command::Verb;
    switch (command->verb) {
        case Verb::enable: run([&] { connection_->enable(command->scope); }); break;
        case Verb::scope: run([&] { connection_->updateScope(command->scope); }); break;
        case Verb::disconnect: run([&] { connection_->disconnect(); }); break;
        case Verb::shutdown: run([&] { connection_->shutdown(); }); break;
        case Verb::restore: run([&] { connection_->restore(); }); break;
        case Verb::invalidate: run([&] { connection_->invalidateRetrievals(command->clearCursors); }); break;
        case Verb::check: check(); break;
        case Verb::status:
            printStatus();
            answer("ok");
            break;
        case Verb::quit:
            answer("ok");
            quit_();
            break;
    }
}

// A bridge failure is answered as itself. Any other error can only come from
// the library folder or the private directory, and is shown the way the
// controller shows such an error when it answers a request, as readError;
// its own text goes to standard error for the operator.
void CommandInterpreter::run(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const BridgeError& error) {
        answer(errorLine(error.failure()));
        return;
    } catch (const std::exception& error) {
        std::cerr << "brelm-host: " << error.what() << std::endl;
        answer(errorLine(BridgeFailure::readError));
        return;
    }
    answer("ok");
}

void CommandInterpreter::check() {
    ++pendingChecks_;
    connection_->checkReadiness([this](std::optional<BridgeFailure> failure) {
        answer(failure ? errorLine(*failure) : "ok");
        finishedCheck();
    });
}

void CommandInterpreter::finishedCheck() {
    --pendingChecks_;
    if (pendingChecks_ == 0 && whenIdle_) std::exchange(whenIdle_, nullptr)();
}

void CommandInterpreter::whenIdle(std::function<void()> then) {
    if (pendingChecks_ == 0) {
        then();
        return;
    }
    whenIdle_ = std::move(then);
}

void CommandInterpreter::answer(std::string_view line) {
    output_(line);
}

void CommandInterpreter::reportStatus() {
    if (connection_->status(clock_()) != lastStatus_) printStatus();
}

void CommandInterpreter::printStatus() {
    lastStatus_ = connection_->status(clock_());
    output_("status: " + std::string(BridgeConnection::displayText(*lastStatus_)));
}

}  // namespace brelm::host
