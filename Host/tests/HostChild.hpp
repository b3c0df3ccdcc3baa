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

#include "Waiting.hpp"

namespace brelm::host::testing {

using brelm::testing::ProgressWait;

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

    // Each wait below lasts as long as the child works: it gives up once the
    // child has neither used CPU time nor written for `stall` (or after
    // ProgressWait's limit in all), so a slow or busy machine lengthens it
    // instead of failing it.

    // The next output line that is not a status line; status lines met on
    // the way are kept in `statuses`. Nothing when the output ends or the
    // wait gives up.
    std::optional<std::string> answer(std::chrono::milliseconds stall = std::chrono::seconds(10));
    // Reads until the status line with `displayText` comes (or came already
    // since the last call); false when the wait gives up.
    bool awaitStatus(std::string_view displayText, std::chrono::milliseconds stall = std::chrono::seconds(10));
    // Waits for the exit and returns its status, or -1 when it did not exit
    // normally before the wait gave up.
    int exitStatus(std::chrono::milliseconds stall = std::chrono::seconds(10));
    // Everything the child wrote to a captured standard error; a child still
    // running is killed first, so that the output has an end.
    std::string errorOutput();

    std::vector<std::string> statuses;  // display texts, in order

private:
    std::optional<std::string> line(ProgressWait& progress);
    // Reads one line into `statuses` or the answers not yet taken.
    bool sortNextLine(ProgressWait& progress);

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int errors_ = -1;
    std::string buffer_;
    std::deque<std::string> answers_;
    std::size_t seenStatuses_ = 0;
};

}  // namespace brelm::host::testing
