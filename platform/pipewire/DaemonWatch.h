#pragma once

#include "platform/base/UniqueFd.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wpedantic"
#include <pipewire/loop.h>
#pragma GCC diagnostic pop

#include <chrono>
#include <functional>
#include <string>

namespace platform::pipewire {

// When to try connecting to the PipeWire daemon: at once, again after a back-off that doubles up
// to five seconds, and just after the daemon's socket appears (inotify on its folder), so a
// daemon that starts or restarts is found quickly without polling fast.
// Lives on the loop it is given (the node's thread); `attempt` and `appeared` are called there.
class DaemonWatch {
public:
    using Duration = std::chrono::nanoseconds;

    DaemonWatch(pw_loop* loop, std::function<void()> attempt, std::function<void()> appeared);
    ~DaemonWatch();
    DaemonWatch(const DaemonWatch&) = delete;
    DaemonWatch& operator=(const DaemonWatch&) = delete;

    // The next attempt after `delay` (0: as soon as the loop runs).
    void attemptIn(Duration delay);
    // The next attempt after the current back-off, which then doubles.
    void attemptLater();
    // A daemon answered: the next failure starts from the shortest back-off again.
    void resetBackoff();
    // Watches the socket's folder (once it exists); call before each attempt.
    void watchSocket();

private:
    void onSocketEvent();

    pw_loop* const loop_;
    std::function<void()> attempt_;
    std::function<void()> appeared_;
    spa_source* timer_ = nullptr;
    spa_source* socketSource_ = nullptr;
    UniqueFd inotify_;
    int socketWatch_ = -1;
    std::string socketDirectory_;
    std::string socketName_;
    Duration backoff_;
};

}  // namespace platform::pipewire
