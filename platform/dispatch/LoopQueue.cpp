/*
 * Keeps ready and delayed work in two containers and runs it on the thread that drives the loop.
 * Posting stores an item under the lock and wakes the loop; runOneDue takes one item out, and the
 * three run methods repeat it, differing in when they stop or sleep.
 */
#include "platform/dispatch/LoopQueue.h"

namespace platform::dispatch {

LoopQueue::LoopQueue(std::string label) : label_(std::move(label)), owner_(std::this_thread::get_id()) {}

void LoopQueue::async(Work work) {
    {
        MutexLock lock(mutex_);
        ready_.push_back(std::move(work));
    }
    wake_.notify_all();
}

void LoopQueue::at(TimePoint deadline, Work work) {
    {
        MutexLock lock(mutex_);
        delayed_.emplace(deadline, std::move(work));
    }
    wake_.notify_all();
}

TimePoint LoopQueue::now() const { return Clock::now(); }

bool LoopQueue::isCurrent() const { return std::this_thread::get_id() == owner_; }

bool LoopQueue::runOneDue() {
    Work work;
    {
        // Read before the lock: a test queue's clock has a lock of its own.
        const auto current = now();
        MutexLock lock(mutex_);
        auto due = delayed_.begin();
        // Delayed work that has come due goes ahead of ready work; equal deadlines keep their
        // posting order.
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
    // Called without the lock, so the work can itself post to this queue or stop it.
    work();
    return true;
}

std::optional<TimePoint> LoopQueue::nextDeadline() const {
    MutexLock lock(mutex_);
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
        MutexLock lock(mutex_);
        // A stop() made before run() still counts: due work runs once through, then run() returns.
        // Resetting the flag lets run() be used again.
        if (stopping_) {
            stopping_ = false;
            return;
        }
        // Work may arrive after runUntilIdle and before the lock; its wake-up is already past, so
        // waiting now could sleep through it.
        if (!ready_.empty()) continue;
        if (delayed_.empty()) {
            lock.wait(wake_);
        } else {
            lock.waitUntil(wake_, delayed_.begin()->first);
        }
    }
}

void LoopQueue::stop() {
    {
        MutexLock lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
}

bool LoopQueue::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto limit = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        runUntilIdle();
        // Tested before the time limit, so even a zero timeout runs the due work and checks once.
        if (done()) return true;
        const auto realNow = std::chrono::steady_clock::now();
        if (realNow >= limit) return false;
        MutexLock lock(mutex_);
        if (!ready_.empty()) continue;
        // Delayed work is due on this queue's clock, which tests may drive by hand; poll briefly.
        lock.waitUntil(wake_, std::min(limit, realNow + std::chrono::milliseconds(5)));
    }
}

}  // namespace platform::dispatch
