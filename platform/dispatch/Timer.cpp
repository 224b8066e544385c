/*
 * Runs a repeating tick on a queue by arming one deadline at a time: each tick calls the handler,
 * works out the next deadline and arms it. Ticking starts once the timer is resumed, and
 * cancelling is final. State is shared under one mutex, which is released before arming or calling
 * the handler.
 */
#include "platform/dispatch/Timer.h"

namespace platform::dispatch {

std::shared_ptr<TimerSource> TimerSource::make(std::shared_ptr<Queue> queue) {
    return std::make_shared<TimerSource>(std::move(queue));
}

TimerSource::TimerSource(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}

void TimerSource::schedule(Duration interval, std::optional<TimePoint> start) {
    std::optional<TimePoint> first;
    {
        MutexLock lock(mutex_);
        interval_ = interval;
        start_ = start.value_or(queue_->now());
        // Ticks already queued carry the old number and drop out when they run.
        ++generation_;
        if (resumed_ && !cancelled_) first = start_;
    }
    if (first) arm(*first);
}

void TimerSource::setHandler(std::function<void()> handler) {
    MutexLock lock(mutex_);
    handler_ = std::move(handler);
}

void TimerSource::resume() {
    std::optional<TimePoint> first;
    {
        MutexLock lock(mutex_);
        if (resumed_ || cancelled_) return;
        resumed_ = true;
        // Without a schedule the interval is still zero, so the timer ticks once, at once.
        if (!start_) start_ = queue_->now();
        first = start_;
    }
    arm(*first);
}

void TimerSource::cancel() {
    MutexLock lock(mutex_);
    cancelled_ = true;
    // Frees whatever the handler captured; a tick that has already copied it still runs it.
    handler_ = nullptr;
}

bool TimerSource::isCancelled() const {
    MutexLock lock(mutex_);
    return cancelled_;
}

void TimerSource::arm(TimePoint deadline) {
    std::uint64_t generation;
    {
        MutexLock lock(mutex_);
        generation = generation_;
    }
    std::weak_ptr<TimerSource> weak = weak_from_this();
    queue_->at(deadline, [weak, deadline, generation] {
        auto self = weak.lock();
        if (!self) return;
        {
            MutexLock lock(self->mutex_);
            if (self->generation_ != generation) return;  // rescheduled meanwhile
        }
        self->fire(deadline);
    });
}

void TimerSource::fire(TimePoint deadline) {
    std::function<void()> handler;
    Duration interval;
    TimePoint next;
    {
        MutexLock lock(mutex_);
        if (cancelled_) return;
        handler = handler_;
        interval = interval_;
        next = deadline + interval;
        const auto now = queue_->now();
        // With interval 10, deadline 100 and now 135, next is 110, missed is 25 / 10 + 1 = 3, and
        // next becomes 140.
        if (interval > Duration::zero() && next <= now) {
            // Coalesce the ticks that were missed while the queue was busy.
            const auto missed = (now - next) / interval + 1;
            next += missed * interval;
        }
    }
    if (handler) handler();
    // Checked again because the handler may have cancelled the timer.
    if (!isCancelled() && interval > Duration::zero()) arm(next);
}

}  // namespace platform::dispatch
