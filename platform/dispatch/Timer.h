#pragma once

#include "platform/base/Mutex.h"
#include "platform/dispatch/Queue.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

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
    mutable Mutex mutex_;
    Duration interval_ GUARDED_BY(mutex_){};
    std::optional<TimePoint> start_ GUARDED_BY(mutex_);
    std::function<void()> handler_ GUARDED_BY(mutex_);
    bool resumed_ GUARDED_BY(mutex_) = false;
    bool cancelled_ GUARDED_BY(mutex_) = false;
    std::uint64_t generation_ GUARDED_BY(mutex_) = 0;
};

}  // namespace platform::dispatch
