#pragma once

#include "platform/base/Mutex.h"
#include "platform/media/SampleBuffer.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

namespace platform::media {

// A bounded first-in first-out queue of sample buffers between two parties. Thread-safe.
class SimpleQueue {
public:
    enum class Status { success, queueIsFull, requiredParameterMissing };

    // What the platform side of a queue hears: every enqueue (from the enqueuing thread).
    using EnqueueObserver = std::function<void(const std::shared_ptr<SampleBuffer>&)>;

    // None for a capacity below 1.
    static std::shared_ptr<SimpleQueue> create(std::int32_t capacity);

    Status enqueue(std::shared_ptr<SampleBuffer> element);
    // The oldest element, removed; none when empty.
    std::shared_ptr<SampleBuffer> dequeue();
    std::shared_ptr<SampleBuffer> head() const;
    std::int32_t count() const;
    std::int32_t capacity() const { return capacity_; }
    void reset();

    void setEnqueueObserver(EnqueueObserver observer);

    explicit SimpleQueue(std::int32_t capacity) : capacity_(capacity) {}

private:
    const std::int32_t capacity_;
    mutable Mutex mutex_;
    std::deque<std::shared_ptr<SampleBuffer>> elements_ GUARDED_BY(mutex_);
    EnqueueObserver observer_ GUARDED_BY(mutex_);
};

}  // namespace platform::media
