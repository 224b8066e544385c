#pragma once

#include "platform/dispatch/Queue.h"

#include <thread>

namespace platform::dispatch {

// The app's main queue: Qt's event loop on the thread that made the QCoreApplication.
class QtMainQueue : public Queue {
public:
    QtMainQueue();

    const std::string& label() const override { return label_; }
    void async(Work work) override;
    void at(TimePoint deadline, Work work) override;
    TimePoint now() const override { return Clock::now(); }
    bool isCurrent() const override { return std::this_thread::get_id() == thread_; }
    // A timerfd on CLOCK_BOOTTIME, so a sleep through suspend still ends on time.
    void afterContinuous(Duration delay, Work work) override;

private:
    std::string label_ = "main";
    std::thread::id thread_;
};

}  // namespace platform::dispatch
