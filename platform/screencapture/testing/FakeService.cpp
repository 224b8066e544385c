/*
 * Scripted fakes of the capture service and its streams let a test drive the capture path without
 * a desktop. The test puts the next answers on FakeService, makeStream moves them into a new
 * FakeStream, and the service keeps that stream so that the test can find it again and push
 * samples, a held start answer or a sudden stop through it. Each object guards its private state
 * with its own mutex. Completions, delegates and queues are called after that lock is released, so
 * a callback may ask the same object for its state.
 */
#include "platform/screencapture/testing/FakeService.h"

namespace platform::screencapture::testing {

FakeStream::FakeStream(ContentFilter filter, StreamConfiguration configuration, std::weak_ptr<StreamDelegate> delegate)
    : filter(std::move(filter)), configuration(configuration), delegate_(std::move(delegate)) {}

OptionalError FakeStream::addStreamOutput(std::weak_ptr<StreamOutput> output, OutputType type,
                                          std::shared_ptr<dispatch::Queue> sampleHandlerQueue) {
    // A scripted error leaves the output unregistered: outputCount() does not grow and deliver()
    // will not reach it.
    if (addOutputError) return addOutputError;
    std::lock_guard lock(mutex_);
    outputs_.push_back({std::move(output), type, std::move(sampleHandlerQueue)});
    return std::nullopt;
}

// With holdStart set, the completion is parked and running_ keeps its value until answerStart().
// Otherwise the answer comes on the calling thread, after running_ is set, so a completion that
// asks isRunning() sees the outcome.
void FakeStream::startCapture(Completion completion) {
    {
        std::lock_guard lock(mutex_);
        if (holdStart) {
            heldStart_ = std::move(completion);
            return;
        }
        running_ = !startError;
    }
    if (completion) completion(startError);
}

// Reads startError now rather than when the start was held, so a test can settle the outcome while
// the start waits. Without a held start, running_ is still set but nobody is called.
void FakeStream::answerStart() {
    Completion completion;
    {
        std::lock_guard lock(mutex_);
        running_ = !startError;
        completion = std::move(heldStart_);
        // Moving from the completion need not leave it empty; this reset is what makes startHeld()
        // false again.
        heldStart_ = nullptr;
    }
    if (completion) completion(startError);
}

bool FakeStream::startHeld() const {
    std::lock_guard lock(mutex_);
    return heldStart_ != nullptr;
}

std::optional<std::string> FakeStream::sharedName() const { return sharedNameAnswer; }

// Counts every request, and the stream ends up stopped even when stopError is scripted. A start
// that is still held stays held.
void FakeStream::stopCapture(Completion completion) {
    {
        std::lock_guard lock(mutex_);
        running_ = false;
        ++stopRequests_;
    }
    if (completion) completion(stopError);
}

void FakeStream::deliver(std::shared_ptr<const SampleBuffer> sample, OutputType type) {
    std::vector<Output> outputs;
    {
        std::lock_guard lock(mutex_);
        outputs = outputs_;
    }
    for (auto& output : outputs) {
        if (output.type != type || !output.queue) continue;
        // The task shares ownership of the sample but holds the receiver weakly: a receiver
        // destroyed before its turn is skipped.
        output.queue->async([receiver = output.receiver, sample, type] {
            if (auto r = receiver.lock()) r->didOutputSampleBuffer(*sample, type);
        });
    }
}

// Not counted in stopRequests(), so a test can tell this ending from one that was asked for.
void FakeStream::stopByItself(const Error& error) {
    {
        std::lock_guard lock(mutex_);
        running_ = false;
    }
    if (auto d = delegate_.lock()) d->didStopWithError(*this, error);
}

bool FakeStream::isRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}

int FakeStream::stopRequests() const {
    std::lock_guard lock(mutex_);
    return stopRequests_;
}

std::size_t FakeStream::outputCount() const {
    std::lock_guard lock(mutex_);
    return outputs_.size();
}

void FakeService::getShareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                                      ContentCompletion completion) {
    ShareableContent content;
    OptionalError error;
    {
        std::lock_guard lock(mutex_);
        // Recorded before the error is looked at, so refused requests show in contentRequests()
        // too. Of the two flags only onScreenWindowsOnly changes the answer, and it filters the
        // copy, not content_.
        requests_.push_back({excludeDesktopWindows, onScreenWindowsOnly});
        error = contentError_;
        if (!error) {
            content = content_;
            if (onScreenWindowsOnly) std::erase_if(content.windows, [](const Window& w) { return !w.isOnScreen; });
        }
    }
    completion(std::move(content), std::move(error));
}

std::shared_ptr<Stream> FakeService::makeStream(ContentFilter filter, StreamConfiguration configuration,
                                                std::weak_ptr<StreamDelegate> delegate) {
    auto stream = std::make_shared<FakeStream>(std::move(filter), configuration, std::move(delegate));
    std::lock_guard lock(mutex_);
    // Each scripted answer is taken by one stream and reset, so the stream after it starts with no
    // errors, no shared name and no held start.
    stream->addOutputError = std::exchange(nextAddOutputError, std::nullopt);
    stream->startError = std::exchange(nextStartError, std::nullopt);
    stream->sharedNameAnswer = std::exchange(nextSharedName, std::nullopt);
    stream->holdStart = std::exchange(nextHoldStart, false);
    streams_.push_back(stream);
    return stream;
}

bool FakeService::asksBeforeCapturing() const {
    std::lock_guard lock(mutex_);
    return asks_;
}

void FakeService::setAsks(bool asks) {
    std::lock_guard lock(mutex_);
    asks_ = asks;
}

bool FakeService::preflightScreenCaptureAccess() {
    std::lock_guard lock(mutex_);
    return granted_;
}

bool FakeService::requestScreenCaptureAccess() {
    std::lock_guard lock(mutex_);
    ++accessRequests_;
    // A grant sticks: after setAccess(false, true) the preflight says false, this request says
    // true, and later preflights say true as well.
    granted_ = granted_ || grantedOnRequest_;
    return granted_;
}

void FakeService::setContent(ShareableContent content) {
    std::lock_guard lock(mutex_);
    content_ = std::move(content);
}

void FakeService::setContentError(OptionalError error) {
    std::lock_guard lock(mutex_);
    contentError_ = std::move(error);
}

void FakeService::setAccess(bool granted, bool grantedOnRequest) {
    std::lock_guard lock(mutex_);
    granted_ = granted;
    grantedOnRequest_ = grantedOnRequest;
}

std::vector<FakeService::ContentRequest> FakeService::contentRequests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::shared_ptr<FakeStream>> FakeService::streams() const {
    std::lock_guard lock(mutex_);
    return streams_;
}

std::shared_ptr<FakeStream> FakeService::lastStream() const {
    std::lock_guard lock(mutex_);
    return streams_.empty() ? nullptr : streams_.back();
}

int FakeService::accessRequests() const {
    std::lock_guard lock(mutex_);
    return accessRequests_;
}

// Rows are packed without padding, in byte order blue, green, red, alpha: a 2 × 1 image has 8
// bytes in its one row, and the alpha is always 255.
ImageBuffer solidImage(int width, int height, std::uint8_t blue, std::uint8_t green, std::uint8_t red) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::size_t(width) * height * 4);
    for (std::size_t i = 0; i < bytes->size(); i += 4) {
        (*bytes)[i] = blue;
        (*bytes)[i + 1] = green;
        (*bytes)[i + 2] = red;
        (*bytes)[i + 3] = 255;
    }
    return {width, height, std::size_t(width) * 4, pixelFormat32BGRA, std::move(bytes)};
}

}  // namespace platform::screencapture::testing
