#include "platform/dispatch/LoopQueue.h"

namespace platform::dispatch {

LoopQueue::LoopQueue(std::string label) : label_(std::move(label)), owner_(std::this_thread::get_id()) {}

void LoopQueue::async(Work work) {
    {
        std::lock_guard lock(mutex_);
        ready_.push_back(std::move(work));
    }
    wake_.notify_all();
}

void LoopQueue::at(TimePoint deadline, Work work) {
    {
        std::lock_guard lock(mutex_);
        delayed_.emplace(deadline, std::move(work));
    }
    wake_.notify_all();
}

TimePoint LoopQueue::now() const { return Clock::now(); }

bool LoopQueue::isCurrent() const { return std::this_thread::get_id() == owner_; }

bool LoopQueue::runOneDue() {
    Work work;
    {
        std::unique_lock lock(mutex_);
        const auto current = [&] {
            lock.unlock();
            auto t = now();
            lock.lock();
            return t;
        }();
        auto due = delayed_.begin();
        if (due != delayed_.end() && due->first <= current) {
            work = std::move(due->second);
            delayed_.erase(due);
        } else if (!ready_.empty()) {
            work = std::move(ready_.front());
            ready_.pop_front();
        } else {
            return false;
        }
    }
    work();
    return true;
}

std::optional<TimePoint> LoopQueue::nextDeadline() const {
    std::lock_guard lock(mutex_);
    if (delayed_.empty()) return std::nullopt;
    return delayed_.begin()->first;
}

std::size_t LoopQueue::runUntilIdle() {
    std::size_t count = 0;
    while (runOneDue()) ++count;
    return count;
}

void LoopQueue::run() {
    for (;;) {
        runUntilIdle();
        std::unique_lock lock(mutex_);
        if (stopping_) {
            stopping_ = false;
            return;
        }
        if (!ready_.empty()) continue;
        if (delayed_.empty()) {
            wake_.wait(lock);
        } else {
            wake_.wait_until(lock, delayed_.begin()->first);
        }
    }
}

void LoopQueue::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
}

bool LoopQueue::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto limit = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        runUntilIdle();
        if (done()) return true;
        const auto realNow = std::chrono::steady_clock::now();
        if (realNow >= limit) return false;
        std::unique_lock lock(mutex_);
        if (!ready_.empty()) continue;
        // Delayed work is due on this queue's clock, which tests may drive by hand; poll briefly.
        wake_.wait_until(lock, std::min(limit, realNow + std::chrono::milliseconds(5)));
    }
}

}  // namespace platform::dispatch
