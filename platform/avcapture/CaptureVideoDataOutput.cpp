/*
 * Carries each captured frame from the session's thread to the delegate's queue, using a pending
 * count to drop late frames and a generation number to drop those queued before a discard.
 */
#include "platform/avcapture/CaptureSession.h"

namespace platform::avcapture {

bool CaptureVideoDataOutput::setVideoSettings(std::uint32_t pixelFormatType) {
    if (pixelFormatType != pixelFormat32BGRA) return false;
    pixelFormat_ = pixelFormatType;
    return true;
}

void CaptureVideoDataOutput::setSampleBufferDelegate(std::weak_ptr<SampleBufferDelegate> delegate,
                                                     std::shared_ptr<dispatch::Queue> queue) {
    MutexLock lock(mutex_);
    delegate_ = std::move(delegate);
    queue_ = std::move(queue);
}

void CaptureVideoDataOutput::deliver(SampleBufferRef sample) {
    std::shared_ptr<dispatch::Queue> queue;
    {
        MutexLock lock(mutex_);
        queue = queue_;
    }
    if (!queue) return;
    if (discardsLate_ && pending_.load() > 0) return;
    ++pending_;
    const std::uint64_t generation = generation_;
    queue->async([weak = weak_from_this(), sample = std::move(sample), generation] {
        auto self = weak.lock();
        if (!self) return;
        // Lowered before the early returns: a dropped frame that stayed counted would block later
        // ones while late frames are discarded.
        --self->pending_;
        if (generation != self->generation_) return;
        std::shared_ptr<SampleBufferDelegate> delegate;
        {
            MutexLock lock(self->mutex_);
            // The lock ends before the call, so the delegate may set another delegate from inside
            // captureOutput.
            delegate = self->delegate_.lock();
        }
        if (delegate) delegate->captureOutput(*self, sample);
    });
}

}  // namespace platform::avcapture
