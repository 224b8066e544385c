#pragma once

#include "platform/base/Mutex.h"
#include "platform/dispatch/Queue.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

namespace platform::dispatch {

// A queue that runs on whichever thread drives it: the extension's main run loop (run() blocks
// until stop()), and the base of the tests' main queue. Any thread may post to it; it counts as
// current on the thread that created it.
class LoopQueue : public Queue {
public:
    explicit LoopQueue(std::string label);

    const std::string& label() const override { return label_; }
    void async(Work work) override;
    void at(TimePoint deadline, Work work) override;
    TimePoint now() const override;
    bool isCurrent() const override;

    // Runs everything due now, including work posted meanwhile; returns how many items ran.
    std::size_t runUntilIdle();
    // Blocks, running work as it becomes due, until stop().
    void run();
    void stop();
    // Waits (in real time, at most `timeout`) until `done` holds, running work as it comes.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

protected:
    bool runOneDue();
    std::optional<TimePoint> nextDeadline() const;

    mutable Mutex mutex_;
    std::condition_variable wake_;

private:
    std::string label_;
    std::thread::id owner_;
    std::deque<Work> ready_ GUARDED_BY(mutex_);
    std::multimap<TimePoint, Work> delayed_ GUARDED_BY(mutex_);
    bool stopping_ GUARDED_BY(mutex_) = false;
};

}  // namespace platform::dispatch
