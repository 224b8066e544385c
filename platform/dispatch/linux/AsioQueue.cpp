#include "platform/dispatch/linux/AsioQueue.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform::dispatch {

namespace {

int niceFor(Priority priority) {
    switch (priority) {
    case Priority::background: return 10;
    case Priority::utility: return 5;
    default: return 0;  // raising above the process needs privileges a desktop user lacks
    }
}

}  // namespace

AsioQueue::AsioQueue(std::string label, Priority priority)
    : label_(std::move(label)),
      context_(std::make_shared<boost::asio::io_context>(1)),
      guard_(boost::asio::make_work_guard(*context_)) {
    thread_ = std::thread([context = context_, name = label_.substr(0, 15), priority] {
        // Linux thread names hold 15 bytes; the label's start is what tools like top show.
        pthread_setname_np(pthread_self(), name.c_str());
        if (int nice = niceFor(priority); nice != 0) {
            setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice);
        }
        context->run();
    });
}

AsioQueue::~AsioQueue() {
    guard_.reset();
    context_->stop();
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // the last owner let go from inside one of our own tasks
    } else if (thread_.joinable()) {
        thread_.join();
    }
}

void AsioQueue::async(Work work) { boost::asio::post(*context_, std::move(work)); }

void AsioQueue::at(TimePoint deadline, Work work) {
    auto timer = std::make_shared<boost::asio::steady_timer>(*context_, deadline);
    timer->async_wait([timer, work = std::move(work)](const boost::system::error_code& error) {
        if (!error) work();
    });
}

std::shared_ptr<Queue> makeSerialQueue(std::string label, Priority priority) {
    return std::make_shared<AsioQueue>(std::move(label), priority);
}

}  // namespace platform::dispatch
