#pragma once

#include "platform/dispatch/Queue.h"
#include "platform/media/HostClock.h"

#include <atomic>
#include <memory>

namespace platform::media::testing {

// A tick counter the test drives: set or advanced by hand, or following a test queue's virtual
// clock so that timers on that queue and host time agree.
class ManualHostClock : public HostClock {
public:
    explicit ManualHostClock(Timebase timebase = {1, 1}, std::uint64_t ticks = 1'000'000'000)
        : timebase_(timebase), ticks_(ticks) {}

    // Ticks = the queue's clock in nanoseconds, converted back through the timebase.
    static std::shared_ptr<ManualHostClock> following(std::shared_ptr<dispatch::Queue> queue, Timebase timebase = {1, 1}) {
        auto clock = std::make_shared<ManualHostClock>(timebase);
        clock->queue_ = std::move(queue);
        return clock;
    }

    std::uint64_t absoluteTime() const override {
        if (auto queue = queue_.lock()) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(queue->now().time_since_epoch()).count();
            return static_cast<std::uint64_t>(static_cast<unsigned __int128>(ns) * timebase_.denominator / timebase_.numerator);
        }
        return ticks_.load();
    }
    Timebase timebase() const override { return timebase_; }

    void setTicks(std::uint64_t ticks) { ticks_.store(ticks); }
    void advanceNanoseconds(std::uint64_t ns) {
        ticks_.fetch_add(static_cast<std::uint64_t>(static_cast<unsigned __int128>(ns) * timebase_.denominator / timebase_.numerator));
    }

private:
    Timebase timebase_;
    std::atomic<std::uint64_t> ticks_;
    std::weak_ptr<dispatch::Queue> queue_;
};

}  // namespace platform::media::testing
