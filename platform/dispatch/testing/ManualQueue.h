#pragma once

#include "platform/dispatch/LoopQueue.h"

namespace platform::dispatch::testing {

// The tests' main queue: nothing runs until the test drains it, and its clock only moves when
// the test advances it, so timers and delays are exact and instant.
class ManualQueue : public LoopQueue {
public:
    explicit ManualQueue(std::string label = "main") : LoopQueue(std::move(label)) {}

    TimePoint now() const override {
        MutexLock lock(clockMutex_);
        return now_;
    }

    // Moves the clock forward by `delta`, running every item that falls due on the way, in order.
    void advance(Duration delta) {
        const auto target = now() + delta;
        for (;;) {
            runUntilIdle();
            auto next = nextDeadline();
            if (!next || *next > target) break;
            setNow(std::max(*next, now()));
        }
        setNow(target);
        runUntilIdle();
    }

private:
    void setNow(TimePoint t) {
        MutexLock lock(clockMutex_);
        now_ = t;
    }

    mutable Mutex clockMutex_;
    TimePoint now_ GUARDED_BY(clockMutex_){std::chrono::hours(1000)};
};

}  // namespace platform::dispatch::testing
