/*
 * Runs a helper process and gathers its standard output, with one deadline for both the reading
 * and the wait for its exit. The caller's text is appended to, not cleared, and holds a whole
 * listing only when the outcome is done.
 */
#include "platform/avcapture/linux/Helper.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace platform::avcapture::gst {

namespace {

std::vector<std::string> commandLine(const std::string& path, std::vector<std::string> args) {
    args.insert(args.begin(), path);
    return args;
}

}  // namespace

Helper::Helper(const std::string& path, std::vector<std::string> args)
    : child_(commandLine(path, std::move(args)),
             ChildProcess::Options{.discardStderr = true, .ending = ChildProcess::Ending::kill}) {}

Helper::Outcome Helper::run(std::chrono::milliseconds timeout, std::string& text, int cancel) {
    if (!started()) return Outcome::failed;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    };
    for (;;) {
        if (left().count() <= 0) return Outcome::hung;
        pollfd watch[] = {{output(), POLLIN, 0}, {cancel, POLLIN, 0}};
        const int ready = ::poll(watch, cancel >= 0 ? 2 : 1, int(left().count()));
        if (ready < 0 && errno != EINTR) return Outcome::failed;
        // A timeout or an interrupted poll goes back to the deadline check.
        if (ready <= 0) continue;
        // Looked at before the output, so a helper that keeps printing can't delay a cancel. It
        // counts as hung because the caller would try a failed run again.
        if (cancel >= 0 && watch[1].revents) return Outcome::hung;
        char chunk[4096];
        const ssize_t n = ::read(output(), chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        // A listing is a few lines per camera; more than this is no listing.
        if (text.size() + std::size_t(n) > maxListing) return Outcome::failed;
        text.append(chunk, std::size_t(n));
    }
    // It closed its output: it is ending, and must have done so by the deadline.
    const auto status = child_.wait(std::max(left(), std::chrono::milliseconds(0)));
    if (!status) return Outcome::hung;
    // The end of the output alone proves nothing: a helper that crashes halfway closes its pipe
    // too, and only the exit status tells.
    return *status == 0 ? Outcome::done : Outcome::failed;
}

}  // namespace platform::avcapture::gst
