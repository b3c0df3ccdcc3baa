#include "CommandInterpreter.hpp"

#include <utility>

#include "CommandLine.hpp"
#include "OperatorOutput.hpp"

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
    if (quitting_) return;
    const std::optional<Command> command = parseCommand(line);
    if (!command) {
        const NoCommand why = whyNoCommand(line);
        tellOperator(why.reason, why.listing);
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
            // Nothing after "quit" runs, but a readiness check already asked
            // for is answered first, as at the end of the input.
            quitting_ = true;
            whenIdle([this] {
                answer("ok");
                quit_();
            });
            break;
    }
}

// A bridge failure is answered as itself, and what it says in detail goes to
// standard error for the operator. Any other error can only come from the
// library folder or the private directory, and is shown the way the
// controller shows such an error when it answers a request, as readError;
// its own text goes to standard error. The status the operation settled in
// comes before its answer.
void CommandInterpreter::run(const std::function<void()>& operation) {
    std::string reply = "ok";
    try {
        operation();
    } catch (const BridgeError& error) {
        tellDetail(error);
        reply = errorLine(error.failure());
    } catch (const std::exception& error) {
        tellOperator(error.what());
        reply = errorLine(BridgeFailure::readError);
    }
    reportStatus();
    answer(reply);
}

void CommandInterpreter::check() {
    ++pendingChecks_;
    connection_->checkReadiness([this](std::optional<BridgeFailure> failure, std::string_view detail) {
        if (failure) tellRequestFailure("check", *failure, detail);
        reportStatus();
        answer(failure ? errorLine(*failure) : "ok");
        finishedCheck();
    });
}

void CommandInterpreter::finishedCheck() {
    --pendingChecks_;
    if (pendingChecks_ > 0) return;
    for (const auto& then : std::exchange(whenIdle_, {})) then();
}

void CommandInterpreter::whenIdle(std::function<void()> then) {
    if (pendingChecks_ == 0) {
        then();
        return;
    }
    whenIdle_.push_back(std::move(then));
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
