#pragma once

// A child process with pipes on its standard descriptors, for tests that
// drive an executable as its host does.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Waiting.hpp"

namespace brelm::testing {

class ChildProcess {
public:
    struct Options {
        std::vector<std::string> arguments;
        // Set (value) or removed (nothing) on top of this process's environment.
        std::map<std::string, std::optional<std::string>> environment;
        bool closeStdin = false;   // start the child with descriptor 0 closed
        bool closeStdout = false;  // start the child with descriptor 1 closed
        // Hand the child descriptors 0 and 1 with O_NONBLOCK set, as some launchers do.
        bool nonBlockingStdio = false;
        // The child's limit of open descriptors (RLIMIT_NOFILE), when set.
        std::optional<unsigned long> descriptorLimit;
    };

    ChildProcess(const std::string& program, const Options& options);
    ~ChildProcess();  // kills a child that is still running
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const noexcept { return pid_; }

    void write(const std::string& bytes);
    void closeInput();
    // Stops reading the child's standard output, as a host that has gone away.
    void closeOutput();
    // Each wait below lasts as long as the child works: it gives up once the child has neither
    // used CPU time nor written for `stall` (or after ProgressWait's limit in all), so a slow or
    // busy machine lengthens it instead of failing it.

    // The next line of standard output without its line feed, or nothing on end of output or
    // when the wait gives up.
    std::optional<std::string> readLine(std::chrono::milliseconds stall = std::chrono::seconds(10));
    // Everything left on standard output / standard error until the child closes it.
    std::string readRestOfOutput(std::chrono::milliseconds stall = std::chrono::seconds(10));
    std::string readAllErrors(std::chrono::milliseconds stall = std::chrono::seconds(10));
    // The exit status, or -1 when the child did not exit normally before the wait gave up.
    int wait(std::chrono::milliseconds stall = std::chrono::seconds(10));

private:
    bool readMore(int fd, std::string& into, ProgressWait& progress);

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int errors_ = -1;
    std::string outputBuffer_;
};

}  // namespace brelm::testing
