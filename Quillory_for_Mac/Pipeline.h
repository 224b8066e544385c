#pragma once

#include "SinkWriter.h"
#include "platform/avcapture/CaptureSystem.h"
#include "platform/base/Error.h"
#include "platform/compositing/Image.h"
#include "platform/compositing/Picture.h"
#include "platform/dispatch/Queue.h"
#include "platform/media/PixelBufferPool.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Turns one webcam's picture into the virtual camera's frames: 1280 × 720 'BGRA', the webcam
// scaled to cover, the latest ink laid over it, each frame enqueued into the sink.
// `start` and `stop` run on the main queue; frames, starting and stopping the session run on
// `queue` ("quillory.mac.camera").
class Pipeline : public platform::avcapture::SampleBufferDelegate, public std::enable_shared_from_this<Pipeline> {
public:
    struct CameraError {
        // `stopped`: the webcam ran and then stopped on its own (unplugged, taken away).
        enum class Case { camera, stopped };
        Case value = Case::camera;

        static constexpr const char* domain = "Pipeline.CameraError";
        static CameraError camera() { return {Case::camera}; }
        static CameraError stopped() { return {Case::stopped}; }
        std::string localizedDescription() const;
        // The form in which `start` reports it.
        platform::Error error() const;
        bool operator==(const CameraError&) const = default;
    };

    using InkSource = std::function<platform::compositing::ImageRef()>;

    static constexpr int width = 1280;
    static constexpr int height = 720;

    static std::shared_ptr<Pipeline> make(std::shared_ptr<platform::dispatch::Queue> mainQueue,
                                          std::shared_ptr<platform::avcapture::CaptureSystem> capture);

    // Stops first, then configures the session on `device` and asks it to run. Fails with the
    // platform's error when no input can be made for the device, or with CameraError.camera when
    // the session refuses the input or the output. `sink` is already open.
    platform::OptionalError start(const platform::avcapture::CaptureDeviceRef& device, std::shared_ptr<SinkWriter> sink,
                                  InkSource inkSource);
    // Returns once the session has stopped; stops and drops the sink and lets go of the ink source.
    void stop();
    // While started: the frames go to `sink` from the next one on (the extension came back).
    void replaceSink(std::shared_ptr<SinkWriter> sink);

    // Set once by the owner: told on the main queue when the webcam of the current start stopped
    // on its own (it could not start, or it stopped while running). The session is stopped by then;
    // the sink is still held until `stop`.
    std::function<void(const platform::Error&)> onFailure;

    // Frame entry, on `queue`.
    void captureOutput(platform::avcapture::CaptureVideoDataOutput& output,
                       const platform::avcapture::SampleBufferRef& sample) override;

    const std::shared_ptr<platform::dispatch::Queue>& queue() const { return queue_; }

    Pipeline(std::shared_ptr<platform::dispatch::Queue> mainQueue,
             std::shared_ptr<platform::avcapture::CaptureSystem> capture);

private:
    void handleFrame(const platform::avcapture::SampleBufferRef& sample);
    // Lets go of a writer that `next` takes over from.
    static void retire(const std::shared_ptr<SinkWriter>& previous, const std::shared_ptr<SinkWriter>& next);
    // From the session's thread: stop it on `queue`, then tell the owner on the main queue.
    void sessionFailed(platform::avcapture::CaptureSession::RuntimeError error);
    void reportFailure(std::uint64_t run, platform::avcapture::CaptureSession::RuntimeError error);

    std::shared_ptr<platform::dispatch::Queue> main_;
    std::shared_ptr<platform::avcapture::CaptureSystem> capture_;
    std::shared_ptr<platform::avcapture::CaptureSession> session_;
    std::shared_ptr<platform::dispatch::Queue> queue_;
    platform::compositing::Context context_;
    std::shared_ptr<platform::media::PixelBufferPool> pool_;
    std::shared_ptr<SinkWriter> sink_;
    InkSource inkSource_;
    // Counts starts; a failure is reported only for the start it belongs to. Written on main.
    std::atomic<std::uint64_t> run_{0};
};

template <>
struct std::hash<Pipeline::CameraError> {
    std::size_t operator()(const Pipeline::CameraError& e) const noexcept { return std::size_t(e.value); }
};
