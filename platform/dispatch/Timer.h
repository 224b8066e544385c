#pragma once

#include "platform/dispatch/Queue.h"

#include <functional>
#include <memory>
#include <mutex>

namespace platform::dispatch {

// A repeating timer source on a queue. Deadlines are absolute (start + k × interval), so a late
// tick does not push the ones after it; ticks missed entirely are coalesced into one.
// The pending tick holds the timer weakly: dropping the last reference stops it, like cancel().
class TimerSource : public std::enable_shared_from_this<TimerSource> {
public:
    static std::shared_ptr<TimerSource> make(std::shared_ptr<Queue> queue);

    // First tick at `start` (default: now), then every `interval`.
    void schedule(Duration interval, std::optional<TimePoint> start = std::nullopt);
    void setHandler(std::function<void()> handler);
    void resume();
    void cancel();
    bool isCancelled() const;

    explicit TimerSource(std::shared_ptr<Queue> queue);

private:
    void arm(TimePoint deadline);
    void fire(TimePoint deadline);

    std::shared_ptr<Queue> queue_;
    mutable std::mutex mutex_;
    Duration interval_{};
    std::optional<TimePoint> start_;
    std::function<void()> handler_;
    bool resumed_ = false;
    bool cancelled_ = false;
    std::uint64_t generation_ = 0;
};

}  // namespace platform::dispatch
