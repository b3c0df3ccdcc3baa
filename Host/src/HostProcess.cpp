#include "HostProcess.hpp"

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <system_error>

#include "CommandInterpreter.hpp"
#include "InputReader.hpp"
#include "ItemFiles.hpp"
#include "LibraryFolder.hpp"
#include "OperatorOutput.hpp"
#include "ServingLock.hpp"
#include "SignalPipe.hpp"
#include "StatusTicker.hpp"
#include "TextMatcher.hpp"
#include "brelm/BridgeConnection.hpp"
#include "brelm/Concurrency.hpp"
#include "brelm/PrivateFiles.hpp"
#include "brelm/ReadService.hpp"

namespace brelm::host {

namespace {

// One line per write, flushed at once: whoever drives the host reads it line
// by line through a pipe.
void writeLine(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::shared_ptr<BridgeConnection> makeConnection(const HostOptions& options, std::shared_ptr<LibraryFolder> library,
                                                 const std::filesystem::path& directory,
                                                 std::shared_ptr<RunLoop> loop) {
    auto files = std::make_shared<const ItemFiles>(options.library);
    auto service = ReadService::create([files](const ItemRef& ref) { return files->metadata(ref); },
                                       [files](const ItemRef& ref, std::string_view kind) {
                                           return files->content(ref, kind);
                                       },
                                       textMatches);
    BridgeConnectionOptions connectionOptions;
    // Why a client's request failed goes to the operator alone.
    connectionOptions.requestFailed = tellRequestFailure;
    return BridgeConnection::create(directory, std::move(service), {},
                                    [library] { return library->snapshot(); }, std::move(loop),
                                    std::move(connectionOptions));
}

// Why the library cannot be served, as its snapshot says it; nothing when it can.
std::optional<std::string> whyUnservable(LibraryFolder& library) {
    try {
        library.snapshot();
        return std::nullopt;
    } catch (const std::exception& failure) {
        return failure.what();
    }
}

// A library that cannot be served is said at start. The host still runs:
// library.json is read again once it changes, so putting the folder right
// needs no restart.
void reportUnservableLibrary(const LibraryFolder& library, const std::string& why) {
    std::error_code error;
    if (!std::filesystem::is_directory(library.root(), error)) {
        tellOperator("the library folder " + library.root().string() + " does not exist or is no directory");
        return;
    }
    tellOperator("the library in " + library.root().string() + " cannot be served: " + why);
}

// Whether `detail` is the library's own failure, already said at start: what
// fails for that reason says so and leaves the cause to that one line, whose
// fix is the library and not the connection.
bool isLibraryFailure(const std::optional<std::string>& unservable, std::string_view detail) {
    return unservable && *unservable == detail;
}

// A saved connection that cannot be brought back leaves the host running with
// the connection off and "Needs attention", as the application would.
void restoreSaved(BridgeConnection& connection, const std::optional<std::string>& unservable) {
    try {
        connection.restore();
    } catch (const BridgeError& error) {
        if (isLibraryFailure(unservable, error.detail())) {
            tellOperator("the saved connection was not restored: the library cannot be served");
            return;
        }
        tellOperator("the saved connection was not restored: " + std::string(message(error.failure())));
        tellDetail(error);
    }
}

bool enableAtStart(BridgeConnection& connection, const BridgeScope& scope,
                   const std::optional<std::string>& unservable) {
    try {
        connection.enable(scope);
        return true;
    } catch (const BridgeError& error) {
        tellOperator("--enable: " + std::string(rawValue(error.failure())) + ": " +
                     std::string(message(error.failure())));
        tellDetail(error, "--enable: ");
    } catch (const std::exception& error) {
        tellOperator(isLibraryFailure(unservable, error.what()) ? std::string("--enable: the library cannot be served")
                                                                : std::string("--enable: ") + error.what());
    }
    connection.shutdown();
    return false;
}

}  // namespace

int runHost(const HostOptions& options) {
    // Before anything is read or written there: a second host on the same
    // directory would replace the credential that the first one serves with.
    const std::filesystem::path directory = PrivateFiles::defaultDirectory();
    const UniqueFd servingLock = lockServedDirectory(directory);
    // Before anything is served, so that a stop signal always ends the host
    // through its cleanup, which removes the socket.
    const SignalPipe signals;
    auto loop = std::make_shared<RunLoop>();
    auto library = std::make_shared<LibraryFolder>(options.library);
    const std::optional<std::string> unservable = whyUnservable(*library);
    if (unservable) reportUnservableLibrary(*library, *unservable);
    const auto connection = makeConnection(options, library, directory, loop);
    // Stopping clears the contact; a process on its way out reports no status for that.
    const auto finish = [&] {
        connection->setObserver({});
        connection->shutdown();
        loop->stop();
    };
    CommandInterpreter console(connection, writeLine, finish);

    restoreSaved(*connection, unservable);
    if (options.enable && !enableAtStart(*connection, *options.enable, unservable)) return 1;
    // Observed only from here on, so that the first status line comes once the
    // server listens: whoever drives the host can start a client as soon as
    // it reads it.
    console.reportStatus();
    // The controller reports each property as it is assigned, and one
    // operation assigns several: the status is looked at in a closure queued
    // behind the one that runs the operation, so only where it ends is shown.
    connection->setObserver([&loop, &console](BridgeConnection::Property) {
        loop->post([&console] { console.reportStatus(); });
    });

    {
        const InputReader input(
            STDIN_FILENO, signals,
            [&](std::string line) { loop->post([&console, line = std::move(line)] { console.execute(line); }); },
            [&](InputReader::End end) {
                loop->post([&, end] {
                    if (end == InputReader::End::signal) {
                        finish();
                    } else {
                        console.whenIdle(finish);
                    }
                });
            });
        const StatusTicker ticker(options.statusInterval, [&] { loop->post([&console] { console.reportStatus(); }); });
        loop->run();
    }
    return 0;
}

}  // namespace brelm::host
