/*
 * Builds format descriptions and samples for video frames, reads the monotonic clock, and passes
 * samples between threads through a bounded queue. A sample made from a given format is checked
 * against its image, while one made from a capture derives the format from the image itself. Host
 * time is the tick count scaled to nanoseconds by the timebase and then wrapped as a Time. The
 * queue guards its elements and observer with one mutex, and calls the observer only after
 * releasing it.
 */
#include "platform/media/FormatDescription.h"
#include "platform/media/HostClock.h"
#include "platform/media/SampleBuffer.h"
#include "platform/media/SimpleQueue.h"

#include <ctime>

namespace platform::media {

std::shared_ptr<const VideoFormatDescription> VideoFormatDescription::create(std::uint32_t codecType,
                                                                             std::int32_t width, std::int32_t height) {
    if (width <= 0 || height <= 0) return nullptr;
    return std::make_shared<const VideoFormatDescription>(codecType, Dimensions{width, height});
}

std::shared_ptr<const VideoFormatDescription> VideoFormatDescription::createForImageBuffer(const PixelBuffer& image) {
    return create(image.pixelFormat(), image.width(), image.height());
}

// Row length is not compared, so one description serves buffers of the same format and size whose
// rows are padded differently.
bool VideoFormatDescription::matchesImageBuffer(const PixelBuffer& image) const {
    return codecType_ == image.pixelFormat() && dimensions_ == Dimensions{image.width(), image.height()};
}

std::shared_ptr<SampleBuffer> SampleBuffer::createForImageBuffer(std::shared_ptr<PixelBuffer> imageBuffer,
                                                                 bool dataReady,
                                                                 std::shared_ptr<const VideoFormatDescription> format,
                                                                 const SampleTimingInfo& timing, Status* status) {
    // The null checks must come first, because the match dereferences both pointers.
    if (!imageBuffer || !format || !format->matchesImageBuffer(*imageBuffer)) {
        if (status) *status = Status::invalidArgument;
        return nullptr;
    }
    if (status) *status = Status::success;
    return std::make_shared<SampleBuffer>(std::move(imageBuffer), dataReady, std::move(format), timing);
}

std::shared_ptr<SampleBuffer> SampleBuffer::createForCapturedImage(std::shared_ptr<PixelBuffer> imageBuffer,
                                                                  Time presentation,
                                                                  std::optional<FrameStatus> status) {
    // Read before the image buffer is moved away below. Without an image the format stays null as
    // well.
    auto format = imageBuffer ? VideoFormatDescription::createForImageBuffer(*imageBuffer) : nullptr;
    std::shared_ptr<const std::vector<Attachments>> attachments;
    // Without a status the pointer stays null, so readers see no list at all and not an empty one.
    if (status) attachments = std::make_shared<const std::vector<Attachments>>(1, Attachments{*status});
    // Built directly because createForImageBuffer refuses a missing image. Only the presentation
    // time is known, so duration and decode time are marked invalid.
    return std::make_shared<SampleBuffer>(std::move(imageBuffer), true, std::move(format),
                                          SampleTimingInfo{Time::invalid(), presentation, Time::invalid()},
                                          std::move(attachments));
}

// Multiplies before dividing to keep precision: 100 ticks at 125/3 give 12500 / 3 = 4166, where
// dividing first would give 33 × 125 = 4125. A zero denominator counts as 1.
std::uint64_t HostClock::nanoseconds() const {
    const auto base = timebase();
    // 128-bit: a large tick count times the numerator must not overflow.
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(absoluteTime()) * base.numerator /
                                      (base.denominator ? base.denominator : 1));
}

Time HostClock::time() const { return Time::make(static_cast<std::int64_t>(nanoseconds()), 1'000'000'000); }

namespace {

class MonotonicHostClock : public HostClock {
public:
    // Folds seconds and nanoseconds into one count: 2 s and 5 ns become 2,000,000,005. With the
    // 1/1 timebase, nanoseconds() returns it unchanged.
    std::uint64_t absoluteTime() const override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
    }
    Timebase timebase() const override { return {1, 1}; }
};

}  // namespace

std::shared_ptr<HostClock> systemHostClock() {
    // Created on the first call, which the language makes thread-safe, and shared by later
    // callers.
    static const auto clock = std::make_shared<MonotonicHostClock>();
    return clock;
}

std::shared_ptr<SimpleQueue> SimpleQueue::create(std::int32_t capacity) {
    if (capacity < 1) return nullptr;
    return std::make_shared<SimpleQueue>(capacity);
}

SimpleQueue::Status SimpleQueue::enqueue(std::shared_ptr<SampleBuffer> element) {
    if (!element) return Status::requiredParameterMissing;
    EnqueueObserver observer;
    {
        MutexLock lock(mutex_);
        // A full queue keeps its older elements and refuses the new one. The size cannot outgrow
        // the cast because it is held to the capacity.
        if (static_cast<std::int32_t>(elements_.size()) >= capacity_) return Status::queueIsFull;
        // Copied and not moved, since the observer still needs the element below.
        elements_.push_back(element);
        observer = observer_;
    }
    // Called on a copy and without the mutex, so the observer may use the queue without deadlock.
    // By then another thread may already have dequeued the element or replaced the observer.
    if (observer) observer(element);
    return Status::success;
}

std::shared_ptr<SampleBuffer> SimpleQueue::dequeue() {
    MutexLock lock(mutex_);
    if (elements_.empty()) return nullptr;
    auto element = std::move(elements_.front());
    elements_.pop_front();
    return element;
}

// The element stays queued, so with several consumers a later dequeue may return a different one.
std::shared_ptr<SampleBuffer> SimpleQueue::head() const {
    MutexLock lock(mutex_);
    return elements_.empty() ? nullptr : elements_.front();
}

std::int32_t SimpleQueue::count() const {
    MutexLock lock(mutex_);
    return static_cast<std::int32_t>(elements_.size());
}

void SimpleQueue::reset() {
    MutexLock lock(mutex_);
    // The observer is not told. Dropping the last reference to a sample here can run its pixel
    // buffer's recycler while this mutex is held, so a recycler must not call back into the queue.
    elements_.clear();
}

// An empty function turns notification off. An enqueue that has already copied the old observer
// may still call it once after this returns.
void SimpleQueue::setEnqueueObserver(EnqueueObserver observer) {
    MutexLock lock(mutex_);
    observer_ = std::move(observer);
}

}  // namespace platform::media
