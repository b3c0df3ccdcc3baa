#pragma once

// brelm-host as a child process with its standard input and output on pipes
// and HOME in a folder of the test's own.

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::host::testing {

class HostChild {
public:
    // Standard error goes to the test's own unless it is captured for errorOutput().
    enum class Errors { shown, captured };

    HostChild(const std::vector<std::string>& arguments, const std::filesystem::path& home,
              Errors errors = Errors::shown);
    ~HostChild();  // kills a child still running
    HostChild(const HostChild&) = delete;
    HostChild& operator=(const HostChild&) = delete;

    void send(std::string_view line);
    void closeInput();
    void signal(int number);

    // The next output line that is not a status line; status lines met on
    // the way are kept in `statuses`. Nothing when the output ends or times out.
    std::optional<std::string> answer(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads until the status line with `displayText` comes (or came already
    // since the last call); false on time-out.
    bool awaitStatus(std::string_view displayText, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits for the exit and returns its status, or -1 when it did not exit
    // normally in time.
    int exitStatus(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Everything the child wrote to a captured standard error; a child still
    // running is killed first, so that the output has an end.
    std::string errorOutput();

    std::vector<std::string> statuses;  // display texts, in order

private:
    std::optional<std::string> line(std::chrono::milliseconds timeout);
    // Reads one line into `statuses` or the answers not yet taken.
    bool sortNextLine(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int errors_ = -1;
    std::string buffer_;
    std::deque<std::string> answers_;
    std::size_t seenStatuses_ = 0;
};

}  // namespace brelm::host::testing
