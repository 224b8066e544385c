#include "Pipeline.h"

#include "platform/base/WeakCall.h"

#include <algorithm>

using namespace platform::avcapture;
using namespace platform::compositing;
using platform::weakCall;
using platform::media::PixelBuffer;
using platform::media::PixelBufferPool;

std::string Pipeline::CameraError::localizedDescription() const {
    switch (value) {
    case Case::camera: return "That camera can't be used right now. Is another app using it exclusively?";
    case Case::stopped: return "The camera stopped. Is it still connected, and not in use by another app?";
    }
    return {};
}

platform::Error Pipeline::CameraError::error() const {
    return platform::Error(domain, int(value), localizedDescription());
}

std::shared_ptr<Pipeline> Pipeline::make(std::shared_ptr<platform::dispatch::Queue> mainQueue,
                                         std::shared_ptr<CaptureSystem> capture) {
    auto pipeline = std::make_shared<Pipeline>(std::move(mainQueue), std::move(capture));
    pipeline->session_->setRuntimeErrorHandler(weakCall(std::weak_ptr<Pipeline>(pipeline), &Pipeline::sessionFailed));
    return pipeline;
}

Pipeline::Pipeline(std::shared_ptr<platform::dispatch::Queue> mainQueue, std::shared_ptr<CaptureSystem> capture)
    : main_(std::move(mainQueue)),
      capture_(std::move(capture)),
      session_(capture_->makeSession()),
      queue_(platform::dispatch::makeSerialQueue("quillory.mac.camera", platform::dispatch::Priority::userInteractive)) {}

platform::OptionalError Pipeline::start(const CaptureDeviceRef& device, std::shared_ptr<SinkWriter> sink,
                                        InkSource inkSource) {
    main_->assertCurrent();
    // Taken between two frames, on the queue that reads it: a running session may be mid-frame.
    std::shared_ptr<SinkWriter> previous;
    queue_->sync([&] { previous = std::exchange(sink_, nullptr); });
    stop();
    retire(previous, sink);
    sink_ = std::move(sink);
    inkSource_ = std::move(inkSource);
    ++run_;
    pool_ = PixelBufferPool::create({width, height, PixelBuffer::formatType32BGRA, true});

    session_->beginConfiguration();
    // Every failure below closes the configuration block, so the next start opens its own.
    auto fail = [&](platform::Error error) -> platform::OptionalError {
        session_->commitConfiguration();
        return error;
    };
    session_->setSessionPreset(session_->canSetSessionPreset(SessionPreset::preset1280x720) ? SessionPreset::preset1280x720
                                                                                            : SessionPreset::high);
    for (const auto& input : session_->inputs()) session_->removeInput(input);
    for (const auto& output : session_->outputs()) session_->removeOutput(output);

    auto made = capture_->makeDeviceInput(device);
    if (auto* error = std::get_if<platform::Error>(&made)) return fail(*error);
    auto input = std::get<CaptureInputRef>(made);
    if (!session_->canAddInput(input)) return fail(CameraError::camera().error());
    session_->addInput(input);

    auto output = std::make_shared<CaptureVideoDataOutput>();
    output->setVideoSettings(CaptureVideoDataOutput::pixelFormat32BGRA);
    output->setAlwaysDiscardsLateVideoFrames(true);
    output->setSampleBufferDelegate(weak_from_this(), queue_);
    if (!session_->canAddOutput(output)) return fail(CameraError::camera().error());
    session_->addOutput(output);
    session_->commitConfiguration();

    queue_->async(weakCall(weak_from_this(), [](Pipeline& self) { self.session_->startRunning(); }));
    return std::nullopt;
}

void Pipeline::stop() {
    main_->assertCurrent();
    // The queue is serial: every frame handed to it before this point is finished first.
    queue_->sync([&] {
        if (session_->isRunning()) session_->stopRunning();
    });
    if (sink_) sink_->stop();
    sink_.reset();
    // The ink source holds the renderer, which must go when the camera is off.
    inkSource_ = nullptr;
}

void Pipeline::retire(const std::shared_ptr<SinkWriter>& previous, const std::shared_ptr<SinkWriter>& next) {
    if (!previous || previous == next) return;
    // Stopping the previous writer's stream would stop the new writer's too when both feed the
    // same sink stream: then the previous one only lets go of its queue.
    if (next && next->device == previous->device && next->stream == previous->stream)
        previous->detach();
    else
        previous->stop();
}

void Pipeline::replaceSink(std::shared_ptr<SinkWriter> sink) {
    main_->assertCurrent();
    std::shared_ptr<SinkWriter> previous;
    // Between two frames, on the queue that reads it.
    queue_->sync([&] {
        if (sink_) previous = std::exchange(sink_, sink);
    });
    if (!previous) {
        if (sink) sink->stop();  // stopped meanwhile: nothing to feed
        return;
    }
    retire(previous, sink);
}

void Pipeline::sessionFailed(CaptureSession::RuntimeError error) {
    // The session's own thread may be the one that must stop: stop it from the camera queue. A
    // failure is always reported before the stop that ends its run returns, so `run_` is its run.
    queue_->async([weak = weak_from_this(), run = run_.load(), error] {
        auto self = weak.lock();
        if (!self || run != self->run_) return;
        self->session_->stopRunning();
        self->main_->async(weakCall(weak, &Pipeline::reportFailure, run, error));
    });
}

void Pipeline::reportFailure(std::uint64_t run, CaptureSession::RuntimeError error) {
    main_->assertCurrent();
    // Stopped or started again meanwhile: that failure is over.
    if (run != run_ || !sink_) return;
    const CameraError reason =
        error == CaptureSession::RuntimeError::couldNotStart ? CameraError::camera() : CameraError::stopped();
    if (onFailure) onFailure(reason.error());
}

void Pipeline::captureOutput(CaptureVideoDataOutput&, const SampleBufferRef& sample) {
    queue_->assertCurrent();
    handleFrame(sample);
}

void Pipeline::handleFrame(const SampleBufferRef& sample) {
    if (!sink_) return;
    const std::shared_ptr<PixelBuffer> camera = sample ? sample->imageBuffer() : nullptr;
    if (!camera || !pool_) return;
    auto buffer = pool_->createPixelBuffer().buffer;
    if (!buffer || !camera->lockBaseAddress(PixelBuffer::LockFlags::readOnly)) return;

    Picture image(Bitmap{camera->baseAddress(), camera->width(), camera->height(), camera->bytesPerRow()}, sample);
    const double w = image.extent().width, h = image.extent().height;
    // Aspect fill: the overflowing dimension is cut equally on both sides; never mirrored.
    const double s = std::max(width / w, height / h);
    Picture scaled = image.transformed(Transform::scale(s, s));
    const Rect e = scaled.extent();
    Picture placed = scaled.transformed(
        Transform::translation((width - e.width) * 0.5 - e.x, (height - e.height) * 0.5 - e.y));
    if (inkSource_)
        if (ImageRef ink = inkSource_()) {
            // Stretched to exactly the frame, whatever its own aspect ratio.
            Picture inkPicture = Picture(ink).transformed(
                Transform::scale(double(width) / ink->width(), double(height) / ink->height()));
            placed = inkPicture.compositedOver(placed);
        }
    Picture frame = placed.cropped({0, 0, double(width), double(height)});

    const bool writable = buffer->lockBaseAddress(PixelBuffer::LockFlags::readWrite);
    if (writable)
        context_.render(frame, Canvas{buffer->baseAddress(), buffer->width(), buffer->height(), buffer->bytesPerRow()});
    camera->unlockBaseAddress(PixelBuffer::LockFlags::readOnly);
    if (!writable) return;
    buffer->unlockBaseAddress(PixelBuffer::LockFlags::readWrite);
    sink_->enqueue(buffer);
}
