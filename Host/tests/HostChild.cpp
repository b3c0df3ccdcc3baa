/*
 * Starts brelm-host with fork and execve, joined to it by pipes, and reads its standard output one
 * line at a time. line() keeps raw reads in buffer_ and hands out whole lines. sortNextLine puts
 * each line into statuses or answers_, so answer() and awaitStatus() each wait for their own kind
 * without losing the other's lines. Every wait uses a ProgressWait built for the child's pid. The
 * destructor and errorOutput() kill and reap a child that is still running.
 */
#include "HostChild.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

// The parent's environment, which is the starting point for the child's.
extern char** environ;

namespace brelm::host::testing {

namespace {

// The test's environment with HOME replaced and XDG_DATA_HOME removed, so
// the private directory lies under the test's folder.
std::vector<std::string> childEnvironment(const std::filesystem::path& home) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // Both variables are dropped here and HOME is added once at the end, so the child sees
        // exactly one HOME and no XDG_DATA_HOME.
        if (text.starts_with("HOME=") || text.starts_with("XDG_DATA_HOME=")) continue;
        environment.emplace_back(text);
    }
    environment.push_back("HOME=" + home.string());
    return environment;
}

// The pointers point into `texts`, which must stay alive and unresized until execve has used them.
// The trailing null ends the array, as execve requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

}  // namespace

HostChild::HostChild(const std::vector<std::string>& arguments, const std::filesystem::path& home, Errors errors) {
    // BRELM_HOST_PATH is argv[0] and also the path that execve runs.
    std::vector<std::string> argv{BRELM_HOST_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environment = childEnvironment(home);
    std::vector<char*> argvPointers = pointers(argv);
    // Built before fork, so the child only needs dup2, execve and _exit.
    std::vector<char*> environmentPointers = pointers(environment);

    int toChild[2];
    int fromChild[2];
    int errorsFromChild[2] = {-1, -1};
    // Every end is opened O_CLOEXEC. The dup2 copies onto descriptors 0, 1 and 2 do not carry the
    // flag and so survive execve, while the originals close. Without capture, errorsFromChild
    // stays {-1, -1} and the child inherits the test's standard error.
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0 ||
        (errors == Errors::captured && ::pipe2(errorsFromChild, O_CLOEXEC) != 0)) {
        throw std::runtime_error("pipe2 failed");
    }
    pid_ = ::fork();
    // Child side. If execve fails, the status is 127, which exitStatus() then returns.
    if (pid_ == 0) {
        ::dup2(toChild[0], STDIN_FILENO);
        ::dup2(fromChild[1], STDOUT_FILENO);
        if (errors == Errors::captured) ::dup2(errorsFromChild[1], STDERR_FILENO);
        ::execve(argvPointers[0], argvPointers.data(), environmentPointers.data());
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    // The parent closes its copies of the child's ends. Reads here can then reach end of file once
    // the child exits, and the child sees end of input when closeInput() closes the last writer.
    if (errors == Errors::captured) ::close(errorsFromChild[1]);
    input_ = toChild[1];
    output_ = fromChild[0];
    // Stays -1 without capture, so errorOutput() reads nothing and returns an empty text.
    errors_ = errorsFromChild[0];
}

HostChild::~HostChild() {
    // Input is closed first. SIGKILL then ends a child still running, and waitpid reaps it so no
    // zombie is left.
    closeInput();
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) ::close(output_);
    if (errors_ >= 0) ::close(errors_);
}

void HostChild::send(std::string_view line) {
    std::string bytes(line);
    bytes += '\n';
    std::size_t written = 0;
    // A pipe write can be partial, so the loop sends the rest and retries after EINTR.
    while (written < bytes.size()) {
        const ssize_t n = ::write(input_, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 gives up as an error does, so the loop cannot spin without progress.
        if (n <= 0) throw std::runtime_error("cannot write to brelm-host");
        written += static_cast<std::size_t>(n);
    }
}

void HostChild::closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
}

void HostChild::signal(int number) {
    ::kill(pid_, number);
}

std::optional<std::string> HostChild::line(ProgressWait& progress) {
    while (true) {
        // Lines already buffered are served before any poll, so a read that brought several lines
        // hands them out one per call.
        const std::size_t newline = buffer_.find('\n');
        if (newline != std::string::npos) {
            std::string result = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            return result;
        }
        pollfd fd{output_, POLLIN, 0};
        // Polls in slices so that ProgressWait can judge the child's progress between them. An
        // EINTR failure falls through to the timeout branch.
        const int ready = ::poll(&fd, 1, progress.sliceMilliseconds());
        if (ready < 0 && errno != EINTR) return std::nullopt;
        if (ready <= 0) {
            if (progress.over()) return std::nullopt;
            continue;
        }
        char chunk[4096];
        const ssize_t got = ::read(output_, chunk, sizeof chunk);
        // End of output or a read error ends the wait. A partial last line without a newline stays
        // in buffer_ and is never returned.
        if (got <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(got));
        // Any bytes count as progress, even when they hold no complete line yet.
        progress.progressed();
    }
}

bool HostChild::sortNextLine(ProgressWait& progress) {
    auto next = line(progress);
    if (!next) return false;
    if (next->starts_with("status: ")) {
        // 8 is the length of "status: ". Only the display text is kept.
        statuses.push_back(next->substr(8));
    } else {
        answers_.push_back(std::move(*next));
    }
    return true;
}

std::optional<std::string> HostChild::answer(std::chrono::milliseconds stall) {
    ProgressWait progress(pid_, stall);
    // Answers already read while an earlier call waited for a status are returned first, in order.
    while (answers_.empty()) {
        if (!sortNextLine(progress)) return std::nullopt;
    }
    std::string next = std::move(answers_.front());
    answers_.pop_front();
    return next;
}

bool HostChild::awaitStatus(std::string_view displayText, std::chrono::milliseconds stall) {
    ProgressWait progress(pid_, stall);
    while (true) {
        // seenStatuses_ persists across calls, so each status line can satisfy at most one wait,
        // and statuses skipped on the way are used up. For example, with statuses [Off,
        // Connected], awaitStatus("Connected") scans from 0, matches at 1 and leaves seenStatuses_
        // at 2.
        for (; seenStatuses_ < statuses.size(); ++seenStatuses_) {
            if (statuses[seenStatuses_] == displayText) {
                ++seenStatuses_;
                return true;
            }
        }
        if (!sortNextLine(progress)) return false;
    }
}

int HostChild::exitStatus(std::chrono::milliseconds stall) {
    ProgressWait progress(pid_, stall);
    while (pid_ > 0) {
        int status = 0;
        // WNOHANG polls instead of blocking, so the wait can give up. A child ended by a signal
        // reports -1, the same as a timeout.
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        // Gives up with the child still running. pid_ stays set, so the destructor still kills it.
        if (progress.over()) return -1;
        ::usleep(10000);
    }
    return -1;
}

std::string HostChild::errorOutput() {
    // Killing first makes the read below end: once the child is gone and the parent's copy of the
    // write end is closed, read reaches end of file.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    std::string text;
    char chunk[4096];
    ssize_t got = 0;
    // Reads until end of file. EINTR retries, and any other error returns what was read so far.
    while (errors_ >= 0 && (got = ::read(errors_, chunk, sizeof chunk)) != 0) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    return text;
}

}  // namespace brelm::host::testing
