#pragma once

// A process started and read: its stdout on a pipe, read line by line or all at once.
// Header-only, as the rest of the base layer.

#include "platform/base/RecordReader.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace platform {

// Killed (SIGKILL) when the thread that started it ends (the process dying, say), and ended as `Options::ending` says when this goes.
// Exit statuses read as the exit code, or minus the signal that ended the child.
class ChildProcess {
public:
    enum class Ending {
        terminate,  // SIGTERM, SIGKILL after five seconds: the child may clean up and report
        kill,       // SIGKILL at once, as a crash would end it
        closeInput,  // its input (and output) closed, then waits for it to end by itself
    };
    struct Options {
        std::map<std::string, std::string> environment = {};  // set on top of this process's own
        bool captureStderr = false;
        bool discardStderr = false;  // its stderr on /dev/null (when not captured)
        bool input = false;  // its stdin on a pipe, for writeLine
        Ending ending = Ending::terminate;
    };

    // argv[0] is looked up in PATH unless it holds a slash.
    explicit ChildProcess(std::vector<std::string> argv);
    ChildProcess(std::vector<std::string> argv, Options options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Its stdout's read end (non-blocking), for a caller that polls it with other descriptors;
    // -1 once readLine or finish saw it closed.
    int output() const { return output_.fd(); }
    // Next line of output, or nothing when none comes within `timeout` (or the child closed it).
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Reads lines until one equals `line`; false on timeout.
    bool waitForLine(const std::string& line, std::chrono::milliseconds timeout);
    // Everything it printed that was not read yet, until it ended, appended to `output`; and its
    // exit status (nothing after `timeout`).
    std::optional<int> finish(std::string& output, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Everything the child wrote on stderr so far (when captured).
    std::string errors();
    // `line` and a newline on its stdin (with Options::input); closeInput gives it end of file.
    void writeLine(const std::string& line);
    void closeInput();

    // Its exit status once it has ended by itself; nothing after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    bool running();
    // SIGTERM and the exit status; the output it printed meanwhile is kept for readLine.
    int stop();
    // SIGKILL, and reaped.
    void kill();
    // Ended now as Options::ending says (what the destructor does).
    void end();
    // Stopped and continued (SIGSTOP / SIGCONT): while stopped it takes nothing off its sockets.
    void pause();
    void resume();
    // User + system CPU time the child has used, in seconds.
    double cpuSeconds() const;

private:
    // Reaps the child if it has ended (or, with `block`, once it has); whether it is gone.
    bool reap(bool block);

    pid_t pid_ = -1;
    int in_ = -1;
    RecordReader output_;
    int err_ = -1;
    Ending ending_ = Ending::terminate;
    std::optional<int> status_;
};

namespace child_process_detail {

inline std::string drain(int fd) {
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        text.append(chunk, std::size_t(n));
    }
    return text;
}

inline void closePipe(int fds[2]) {
    for (int i = 0; i < 2; ++i)
        if (fds[i] >= 0) ::close(fds[i]);
}

}  // namespace child_process_detail

inline ChildProcess::ChildProcess(std::vector<std::string> argv) : ChildProcess(std::move(argv), Options{}) {}

inline ChildProcess::ChildProcess(std::vector<std::string> argv, Options options) : ending_(options.ending) {
    if (argv.empty()) return;
    // Everything the child needs is built here: between fork and exec a threaded process may
    // only make async-signal-safe calls.
    std::vector<std::string> environment;
    for (char** variable = environ; *variable; ++variable) {
        const std::string entry(*variable);
        if (!options.environment.count(entry.substr(0, entry.find('=')))) environment.push_back(entry);
    }
    for (const auto& [name, value] : options.environment) environment.push_back(name + "=" + value);
    std::vector<char*> args, envp;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string failure = argv[0] + ": cannot be run\n";

    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    if ((options.captureStderr && ::pipe2(err, O_CLOEXEC) != 0) || (options.input && ::pipe2(in, O_CLOEXEC) != 0)) {
        child_process_detail::closePipe(out);
        child_process_detail::closePipe(err);
        return;
    }
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::dup2(out[1], STDOUT_FILENO);
        if (options.captureStderr) {
            ::dup2(err[1], STDERR_FILENO);
        } else if (options.discardStderr) {
            const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (null >= 0) ::dup2(null, STDERR_FILENO);
        }
        if (options.input) ::dup2(in[0], STDIN_FILENO);
        ::execvpe(args[0], args.data(), envp.data());
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, failure.data(), failure.size());
        ::_exit(127);
    }
    ::close(out[1]);
    output_ = RecordReader(out[0]);
    ::fcntl(output_.fd(), F_SETFL, O_NONBLOCK);
    if (options.captureStderr) {
        ::close(err[1]);
        err_ = err[0];
        ::fcntl(err_, F_SETFL, O_NONBLOCK);
    }
    if (options.input) {
        ::close(in[0]);
        in_ = in[1];
    }
    if (pid_ < 0) pid_ = -1;
}

inline ChildProcess::~ChildProcess() {
    end();
    if (in_ >= 0) ::close(in_);
    if (err_ >= 0) ::close(err_);
}

inline std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
    return output_.next(std::chrono::steady_clock::now() + timeout);
}

inline bool ChildProcess::waitForLine(const std::string& line, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto next = output_.next(deadline);
        if (!next) return false;
        if (*next == line) return true;
    }
    return false;
}

inline std::optional<int> ChildProcess::finish(std::string& output, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (output_.fill(std::chrono::milliseconds(50))) continue;
        if (reap(false)) {
            while (output_.fill(std::chrono::milliseconds(0))) continue;  // the last it wrote
            output += output_.take();
            return status_;
        }
    }
    output += output_.take();
    return std::nullopt;
}

inline std::string ChildProcess::errors() { return err_ >= 0 ? child_process_detail::drain(err_) : std::string(); }

inline void ChildProcess::writeLine(const std::string& line) {
    const std::string text = line + "\n";
    for (std::size_t done = 0; in_ >= 0 && done < text.size();) {
        const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += std::size_t(n);
    }
}

inline void ChildProcess::end() {
    if (pid_ <= 0 || status_) return;
    if (ending_ == Ending::kill) {
        kill();
    } else if (ending_ == Ending::closeInput) {
        closeInput();
        output_.close();
        reap(true);
    } else {
        stop();
    }
}

inline void ChildProcess::closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

inline std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
        if (reap(false)) return status_;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

inline bool ChildProcess::running() { return pid_ > 0 && !reap(false); }

inline int ChildProcess::stop() {
    if (pid_ <= 0) return -1;
    if (status_) return *status_;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
        if (reap(false)) return *status_;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill();
    return status_.value_or(-1);
}

inline void ChildProcess::kill() {
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGKILL);
    reap(true);
}

inline void ChildProcess::pause() {
    if (pid_ > 0 && !status_) ::kill(pid_, SIGSTOP);
}

inline void ChildProcess::resume() {
    if (pid_ > 0 && !status_) ::kill(pid_, SIGCONT);
}

inline double ChildProcess::cpuSeconds() const {
    std::ifstream file("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) user = std::stoull(field);
        if (index == 15) system = std::stoull(field);
    }
    return double(user + system) / double(::sysconf(_SC_CLK_TCK));
}

inline bool ChildProcess::reap(bool block) {
    if (status_) return true;
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped != pid_) return false;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return true;
}

}  // namespace platform
