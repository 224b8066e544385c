#pragma once

#include "SinkWriter.h"
#include "platform/avcapture/CaptureSystem.h"
#include "platform/base/Error.h"
#include "platform/compositing/Image.h"
#include "platform/compositing/Picture.h"
#include "platform/dispatch/Queue.h"
#include "platform/media/PixelBufferPool.h"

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
        enum class Case { camera };
        Case value = Case::camera;

        static constexpr const char* domain = "Pipeline.CameraError";
        static CameraError camera() { return {Case::camera}; }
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
    // Returns once the session has stopped; stops and drops the sink.
    void stop();

    // Frame entry, on `queue`.
    void captureOutput(platform::avcapture::CaptureVideoDataOutput& output,
                       const platform::avcapture::SampleBufferRef& sample) override;

    const std::shared_ptr<platform::dispatch::Queue>& queue() const { return queue_; }

    Pipeline(std::shared_ptr<platform::dispatch::Queue> mainQueue,
             std::shared_ptr<platform::avcapture::CaptureSystem> capture);

private:
    void handleFrame(const platform::avcapture::SampleBufferRef& sample);

    std::shared_ptr<platform::dispatch::Queue> main_;
    std::shared_ptr<platform::avcapture::CaptureSystem> capture_;
    std::shared_ptr<platform::avcapture::CaptureSession> session_;
    std::shared_ptr<platform::dispatch::Queue> queue_;
    platform::compositing::Context context_;
    std::shared_ptr<platform::media::PixelBufferPool> pool_;
    std::shared_ptr<SinkWriter> sink_;
    InkSource inkSource_;
};

template <>
struct std::hash<Pipeline::CameraError> {
    std::size_t operator()(const Pipeline::CameraError& e) const noexcept { return std::size_t(e.value); }
};
