#pragma once

#include "platform/dispatch/Queue.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

namespace platform::dispatch {

// A serial queue backed by one io_context and one thread. Network code (Beast) runs its I/O
// on the same context, so its completions arrive on the queue.
class AsioQueue : public Queue {
public:
    AsioQueue(std::string label, Priority priority);
    ~AsioQueue() override;

    const std::string& label() const override { return label_; }
    void async(Work work) override;
    void at(TimePoint deadline, Work work) override;
    TimePoint now() const override { return Clock::now(); }
    bool isCurrent() const override { return std::this_thread::get_id() == thread_.get_id(); }

    boost::asio::io_context& context() { return *context_; }

private:
    std::string label_;
    // Shared with the thread: when the last owner lets go from inside one of the queue's own
    // tasks, the context must outlive the destructor until that task has returned.
    std::shared_ptr<boost::asio::io_context> context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
};

}  // namespace platform::dispatch
