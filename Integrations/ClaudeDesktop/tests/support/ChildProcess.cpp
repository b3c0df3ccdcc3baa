/*
 * Starts an executable with its standard input, output and error on pipes. A test can then write
 * to it, read lines or the rest of its output, and wait for it to exit, each wait bounded by a
 * ProgressWait built on the child's pid. The constructor prepares argv and envp before fork; the
 * child rewires its descriptors, applies the options and execs, while the parent keeps the write
 * end of stdin and the read ends of the other two. Bytes that readLine reads past a line feed stay
 * in outputBuffer_ for later reads of standard output.
 */
#include "support/ChildProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace brelm::testing {

namespace {

void makePipe(int fds[2]) {
    // Close-on-exec keeps these ends out of the exec'd program; the dup2 copies onto 0 to 2 do not
    // carry the flag, so they survive execve.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
}

// An inherited entry is dropped when its name (the text before the first '=') is in changes; then
// every change that has a value is appended. So {HOME: nothing, X: "1"} removes HOME, drops any
// inherited X and adds "X=1".
std::vector<std::string> mergedEnvironment(const std::map<std::string, std::optional<std::string>>& changes) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        if (!changes.contains(text.substr(0, text.find('=')))) result.push_back(text);
    }
    for (const auto& [name, value] : changes) {
        if (value) result.push_back(name + "=" + *value);
    }
    return result;
}

void closeFd(int& fd) {
    // Setting -1 makes repeated calls and the destructor's calls no-ops.
    if (fd != -1) ::close(fd);
    fd = -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const Options& options) {
    int in[2], out[2], err[2];
    makePipe(in);
    makePipe(out);
    makePipe(err);

    // Everything the child needs is prepared before fork: after it only
    // async-signal-safe calls are allowed.
    std::vector<std::string> arguments{program};
    // argv[0] is the program path as given.
    arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
    std::vector<std::string> environment = mergedEnvironment(options.environment);
    std::vector<char*> argv, envp;
    // argv and envp point into the strings of arguments and environment, which must stay alive and
    // unchanged until execve.
    for (auto& text : arguments) argv.push_back(text.data());
    argv.push_back(nullptr);
    for (auto& text : environment) envp.push_back(text.data());
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == -1) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid_ == 0) {
        // With closeStdin set, descriptor 0 stays closed, so the child's next open descriptor may
        // land on 0.
        if (options.closeStdin) ::close(0);
        else ::dup2(in[0], 0);
        if (options.closeStdout) ::close(1);
        else ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // Only the three standard descriptors go over, whatever this process inherited without
        // close-on-exec: the child's descriptor counts and limits are its own.
        ::close_range(3, ~0U, 0);
        if (options.nonBlockingStdio) {
            ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_NONBLOCK);
            ::fcntl(1, F_SETFL, ::fcntl(1, F_GETFL) | O_NONBLOCK);
        }
        if (options.descriptorLimit) {
            // Soft and hard limits are equal, so the child cannot raise its own limit.
            const rlimit limit{*options.descriptorLimit, *options.descriptorLimit};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The parent keeps only its ends; the child's ends were closed just above, so the child
    // closing its stdout gives this side end of file.
    input_ = in[1];
    output_ = out[0];
    errors_ = err[0];
}

ChildProcess::~ChildProcess() {
    // Closing first lets a child that is blocked reading stdin see end of input before it is
    // checked.
    closeFd(input_);
    closeFd(output_);
    closeFd(errors_);
    // WNOHANG returns 0 only while the child still runs; it is then killed and reaped. After
    // wait() has reaped it, pid_ is -1 and this is skipped.
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

void ChildProcess::write(const std::string& bytes) {
    std::size_t written = 0;
    // Loops over partial writes and retries on EINTR; it blocks while the pipe is full and the
    // child is not reading.
    while (written < bytes.size()) {
        const ssize_t count = ::write(input_, bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) throw std::system_error(errno, std::generic_category(), "write to child");
        written += static_cast<std::size_t>(count);
    }
}

void ChildProcess::closeInput() { closeFd(input_); }

void ChildProcess::closeOutput() { closeFd(output_); }

bool ChildProcess::readMore(int fd, std::string& into, ProgressWait& progress) {
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        // Each poll lasts one slice. A timeout or an EINTR falls into the branch below, which
        // gives up only when progress.over() says so.
        const int ready = ::poll(&entry, 1, progress.sliceMilliseconds());
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) {
            if (progress.over()) return false;
            continue;
        }
        char buffer[65536];
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        // A count of 0 is end of file; any other read error also ends the reading.
        if (count <= 0) return false;
        into.append(buffer, static_cast<std::size_t>(count));
        // Each chunk read counts as progress, so the stall period starts again.
        progress.progressed();
        return true;
    }
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds stall) {
    ProgressWait progress(pid_, stall);
    for (;;) {
        // With "a\nb" buffered, this returns "a" and leaves "b" for the next read.
        const auto end = outputBuffer_.find('\n');
        if (end != std::string::npos) {
            std::string line = outputBuffer_.substr(0, end);
            outputBuffer_.erase(0, end + 1);
            return line;
        }
        if (!readMore(output_, outputBuffer_, progress)) return std::nullopt;
    }
}

std::string ChildProcess::readRestOfOutput(std::chrono::milliseconds stall) {
    ProgressWait progress(pid_, stall);
    while (readMore(output_, outputBuffer_, progress)) {
    }
    // std::exchange also hands over bytes that readLine had buffered, and leaves the buffer empty.
    return std::exchange(outputBuffer_, {});
}

std::string ChildProcess::readAllErrors(std::chrono::milliseconds stall) {
    ProgressWait progress(pid_, stall);
    // Standard error is not buffered across calls: what one call reads is not seen by a later one.
    std::string text;
    while (readMore(errors_, text, progress)) {
    }
    return text;
}

int ChildProcess::wait(std::chrono::milliseconds stall) {
    ProgressWait progress(pid_, stall);
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // Clearing pid_ keeps the destructor from killing or reaping a pid that is already
            // gone. Death by a signal also yields -1.
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (progress.over()) return -1;
        // Exit is polled every 5 ms, since waitpid cannot block with a timeout.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace brelm::testing
