/*
 * Runs a capture session on a thread of its own and hands its pictures to the stream's outputs.
 * Pixels go through deliver, which scales them into a pooled buffer, then through send, which
 * queues a block per screen output. Calls from other threads meet the capture thread in state
 * under a mutex; the last picture and the pool belong to the capture thread alone. finish ends the
 * run and releases a waiting stop.
 */
#include "platform/screencapture/core/StreamCore.h"

#include <unistd.h>

#include <cstring>
#include <thread>

namespace platform::screencapture::core {

void StreamCore::addOutput(std::weak_ptr<StreamOutput> receiver, OutputType type,
                           std::shared_ptr<dispatch::Queue> queue) {
    MutexLock lock(mutex_);
    outputs_.push_back({std::move(receiver), type, std::move(queue)});
}

bool StreamCore::markStarted() {
    MutexLock lock(mutex_);
    if (started_) return false;
    started_ = true;
    return true;
}

// A stop before the start or after finish has nothing to wait for, so its completion stays in the
// local and runs here at once; otherwise it is parked for finish. It runs unlocked, since it may
// call back into this object.
void StreamCore::requestStop(Stream::Completion completion) {
    {
        MutexLock lock(mutex_);
        if (started_ && !finished_) {
            stopRequested_ = true;
            if (completion) stopCompletion_ = std::move(completion);
            completion = nullptr;
        }
    }
    wake_.raise();
    if (completion) completion(std::nullopt);
}

bool StreamCore::stopping() {
    MutexLock lock(mutex_);
    return stopRequested_;
}

// An error that comes after a stop was asked is dropped, and the stop's completion carries none.
// The callbacks run after the lock is released, so they may call requestStop themselves.
void StreamCore::finish(OptionalError error) {
    Stream::Completion completion;
    bool requested;
    {
        MutexLock lock(mutex_);
        finished_ = true;
        requested = stopRequested_;
        completion = std::move(stopCompletion_);
    }
    if (error && !requested) {
        auto stream = stream_.lock();
        auto delegate = delegate_.lock();
        if (stream && delegate) delegate->didStopWithError(*stream, *error);
    }
    if (completion) completion(std::nullopt);
}

void StreamCore::setSharedName(std::string name) {
    MutexLock lock(mutex_);
    sharedName_ = std::move(name);
}

std::optional<std::string> StreamCore::sharedName() const {
    MutexLock lock(mutex_);
    return sharedName_;
}

// Counts queued blocks: at a depth of 3 with one screen output, the third untaken sample makes
// this true. A depth of 0 counts as 1, or this would be true from the start.
bool StreamCore::full() const { return inFlight_.load() >= std::max(1, configuration.queueDepth); }

bool StreamCore::repeatLast() {
    if (!last_) return false;
    send(*last_, FrameStatus::idle);
    return true;
}

std::shared_ptr<std::vector<std::uint8_t>> StreamCore::buffer(std::size_t size) {
    // A buffer that nobody else holds any more can be written again.
    for (auto& b : pool_)
        if (b.use_count() == 1 && b->size() == size) return b;
    auto fresh = std::make_shared<std::vector<std::uint8_t>>(size);
    // Only unheld buffers of another size can be left here, as one of the right size was returned
    // above.
    std::erase_if(pool_, [](const auto& b) { return b.use_count() == 1; });
    pool_.push_back(fresh);
    return fresh;
}

void StreamCore::deliver(const Pixels& pixels, std::optional<Area> changed) {
    const int w = width(), h = height();
    const std::size_t bytesPerRow = std::size_t(w) * 4;
    // A partial update needs a last picture scaled from a source of the same size; otherwise the
    // kept pixels would not line up with the new ones.
    const bool sameSource = last_ && last_->bytes && last_->bytes->size() == bytesPerRow * h &&
                            lastSourceWidth_ == pixels.width && lastSourceHeight_ == pixels.height;
    std::shared_ptr<std::vector<std::uint8_t>> bytes;
    if (changed && sameSource) {
        // The last picture's buffer, when only the pool and this still hold it, is changed where it
        // changed; else a fresh one starts as a copy of it.
        for (auto& b : pool_)
            if (b == last_->bytes && b.use_count() == 2) bytes = b;
        if (!bytes) {
            bytes = buffer(bytesPerRow * h);
            std::memcpy(bytes->data(), last_->bytes->data(), bytes->size());
        }
        rescaleChanged(pixels, *changed, bytes->data(), w, h, bytesPerRow);
    } else {
        bytes = buffer(bytesPerRow * h);
        scaleToFit(pixels, bytes->data(), w, h, bytesPerRow);
    }
    lastSourceWidth_ = pixels.width;
    lastSourceHeight_ = pixels.height;
    last_ = ImageBuffer{w, h, bytesPerRow, pixelFormat32BGRA, bytes};
    send(*last_, FrameStatus::complete);
}

void StreamCore::send(const ImageBuffer& image, FrameStatus status) {
    std::vector<Output> outputs;
    {
        MutexLock lock(mutex_);
        outputs = outputs_;
    }
    const auto sample = makeSample(image, status);
    for (const auto& output : outputs) {
        if (output.type != OutputType::screen || !output.queue) continue;
        // Raised before the block is queued, so the block's own decrement cannot come first. The
        // block lowers it even when the receiver has gone.
        ++inFlight_;
        output.queue->async([self = shared_from_this(), receiver = output.receiver, sample] {
            --self->inFlight_;
            if (auto r = receiver.lock()) r->didOutputSampleBuffer(*sample, OutputType::screen);
        });
    }
}

namespace {

class ThreadedStream : public Stream {
public:
    ThreadedStream(std::shared_ptr<StreamCore> core, Session session, Error noQueue, Error startedTwice)
        : core_(std::move(core)),
          session_(std::move(session)),
          noQueue_(std::move(noQueue)),
          startedTwice_(std::move(startedTwice)) {}

    // Waits for the session to end, because destroying a joinable std::thread terminates the
    // process; a thread cannot join itself, hence the detach.
    ~ThreadedStream() override {
        core_->requestStop(nullptr);
        if (!thread_.joinable()) return;
        // The last reference may go on the capture thread itself, from one of its completions.
        if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
        else thread_.join();
    }

    OptionalError addStreamOutput(std::weak_ptr<StreamOutput> output, OutputType type,
                                  std::shared_ptr<dispatch::Queue> queue) override {
        if (!queue) return noQueue_;
        core_->addOutput(std::move(output), type, std::move(queue));
        return std::nullopt;
    }

    void startCapture(Completion completion) override {
        if (!core_->markStarted()) {
            if (completion) completion(startedTwice_);
            return;
        }
        // The thread gets its own copies of core and session and no pointer to this stream, so it
        // can run on after a detach. markStarted lets one call through, as assigning over a
        // joinable std::thread would terminate the process.
        thread_ = std::thread([core = core_, session = session_, completion = std::move(completion)]() mutable {
            session(std::move(core), std::move(completion));
        });
    }

    void stopCapture(Completion completion) override { core_->requestStop(std::move(completion)); }
    std::optional<std::string> sharedName() const override { return core_->sharedName(); }

private:
    std::shared_ptr<StreamCore> core_;
    Session session_;
    Error noQueue_;
    Error startedTwice_;
    std::thread thread_;
};

}  // namespace

std::shared_ptr<Stream> makeThreadedStream(std::shared_ptr<StreamCore> core, Session session, Error noQueue,
                                           Error startedTwice) {
    auto stream = std::make_shared<ThreadedStream>(core, std::move(session), std::move(noQueue), std::move(startedTwice));
    // Held weakly by the core, so that stream and core do not keep each other alive.
    core->setStream(stream);
    return stream;
}

}  // namespace platform::screencapture::core
