#include "platform/avcapture/linux/Helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace platform::avcapture::gst {

Helper::Helper(const std::string& path, std::vector<std::string> args) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    args.insert(args.begin(), path);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_.reset(out[0]);
}

Helper::~Helper() {
    out_.reset();
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

Helper::Outcome Helper::run(std::chrono::milliseconds timeout, std::string& text, int cancel) {
    if (!started()) return Outcome::failed;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Outcome::hung;
        pollfd watch[] = {{out_.get(), POLLIN, 0}, {cancel, POLLIN, 0}};
        const int ready = ::poll(watch, cancel >= 0 ? 2 : 1, int(left.count()));
        if (ready < 0 && errno != EINTR) return Outcome::failed;
        if (ready <= 0) continue;
        if (cancel >= 0 && watch[1].revents) return Outcome::hung;
        char chunk[4096];
        const ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // A listing is a few lines per camera; more than this is no listing.
        if (text.size() + std::size_t(n) > maxListing) return Outcome::failed;
        text.append(chunk, std::size_t(n));
    }
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return Outcome::failed;
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Outcome::done : Outcome::failed;
}

}  // namespace platform::avcapture::gst
