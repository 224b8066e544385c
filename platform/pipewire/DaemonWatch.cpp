/*
 * Decides when to try the PipeWire daemon, using one timer and an inotify watch that both run on
 * the caller's pw_loop. The timer calls attempt_, and attemptLater() doubles the wait each time up
 * to a limit. When the socket's name shows up in its directory, onSocketEvent() calls appeared_,
 * so the caller can cut that wait short.
 */
#include "platform/pipewire/DaemonWatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace platform::pipewire {

namespace {

using namespace std::chrono_literals;
using Duration = DaemonWatch::Duration;

constexpr Duration firstRetry = 100ms;
constexpr Duration longestRetry = 5s;

timespec toTimespec(Duration duration) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    // The remainder must be in nanoseconds: 1500 ms becomes 1 s and 500,000,000 ns.
    return {static_cast<time_t>(seconds.count()), static_cast<long>((duration - seconds).count())};
}

}  // namespace

DaemonWatch::DaemonWatch(pw_loop* loop, std::function<void()> attempt, std::function<void()> appeared)
    : loop_(loop), attempt_(std::move(attempt)), appeared_(std::move(appeared)), backoff_(firstRetry) {
    // Where the default remote's socket lives, by libpipewire's own rules.
    const char* remote = std::getenv("PIPEWIRE_REMOTE");
    socketName_ = remote && *remote ? remote : "pipewire-0";
    if (socketName_.front() == '/') {
        const auto slash = socketName_.rfind('/');
        // "/run/pw/cam" splits into "/run/pw" and "cam"; "/cam" keeps "/" as its directory.
        socketDirectory_ = slash == 0 ? "/" : socketName_.substr(0, slash);
        socketName_ = socketName_.substr(slash + 1);
    } else {
        // The first variable that is set and not empty wins. With none, the directory stays empty,
        // watchSocket() does nothing and only the timer drives attempts.
        for (const char* variable : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR", "USERPROFILE"}) {
            const char* value = std::getenv(variable);
            if (value && *value) {
                socketDirectory_ = value;
                break;
            }
        }
    }
    timer_ = pw_loop_add_timer(loop_, [](void* data, std::uint64_t) { static_cast<DaemonWatch*>(data)->attempt_(); }, this);
    inotify_ = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (inotify_.valid())
        socketSource_ = pw_loop_add_io(loop_, inotify_.get(), SPA_IO_IN, false,
                                       [](void* data, int, std::uint32_t) { static_cast<DaemonWatch*>(data)->onSocketEvent(); },
                                       this);
}

DaemonWatch::~DaemonWatch() {
    for (spa_source* source : {timer_, socketSource_})
        if (source) pw_loop_destroy_source(loop_, source);
}

void DaemonWatch::attemptIn(Duration delay) {
    // A zero timespec disarms a timer: the soonest is one nanosecond.
    timespec value = toTimespec(std::max<Duration>(delay, 1ns));
    timespec never{0, 0};
    // The zero interval makes the timer fire once, and a new call replaces a deadline still
    // pending.
    pw_loop_update_timer(loop_, timer_, &value, &never, false);
}

void DaemonWatch::attemptLater() {
    attemptIn(backoff_);
    // Waits run 100, 200, 400, 800, 1600 and 3200 ms, then stay at 5000.
    backoff_ = std::min<Duration>(backoff_ * 2, longestRetry);
}

void DaemonWatch::resetBackoff() { backoff_ = firstRetry; }

void DaemonWatch::watchSocket() {
    if (!inotify_.valid() || socketWatch_ >= 0 || socketDirectory_.empty()) return;
    // A failure leaves -1, so the next call tries again.
    socketWatch_ = ::inotify_add_watch(inotify_.get(), socketDirectory_.c_str(),
                                       IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF);
}

void DaemonWatch::onSocketEvent() {
    alignas(inotify_event) char buffer[4096];
    bool appeared = false;
    for (;;) {
        const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // The directory is gone or moved, so the next watchSocket() must add a watch anew.
            if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) socketWatch_ = -1;
            if (event->len && socketName_ == event->name) appeared = true;
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    }
    // Called after draining, so several events for one socket lead to a single call.
    if (appeared) appeared_();
}

}  // namespace platform::pipewire
