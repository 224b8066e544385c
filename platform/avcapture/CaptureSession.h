#pragma once

#include "platform/avcapture/CaptureDevice.h"
#include "platform/avcapture/SampleBuffer.h"
#include "platform/base/Error.h"
#include "platform/base/Mutex.h"
#include "platform/dispatch/Queue.h"
#include "platform/media/PixelFormat.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::avcapture {

// What a session can be asked to produce.
enum class SessionPreset { preset1280x720, high };
// The picture size a preset names; none for `high`, the device's largest.
struct PresetSize {
    int width = 0;
    int height = 0;
};
constexpr std::optional<PresetSize> presetSize(SessionPreset preset) {
    if (preset == SessionPreset::preset1280x720) return PresetSize{1280, 720};
    return std::nullopt;
}

// An input that feeds one device into a session. Made by CaptureSystem::makeDeviceInput.
class CaptureDeviceInput {
public:
    explicit CaptureDeviceInput(CaptureDeviceRef device) : device_(std::move(device)) {}
    virtual ~CaptureDeviceInput() = default;
    const CaptureDeviceRef& device() const { return device_; }

private:
    CaptureDeviceRef device_;
};
using CaptureInputRef = std::shared_ptr<CaptureDeviceInput>;

class CaptureVideoDataOutput;

// Hears the frames of a video data output, on the output's queue.
class SampleBufferDelegate {
public:
    virtual ~SampleBufferDelegate() = default;
    virtual void captureOutput(CaptureVideoDataOutput& output, const SampleBufferRef& sample) = 0;
};

// Delivers a session's frames to its delegate on the delegate's queue. Settings are made before the
// output joins a session; delivery comes from the session's own threads.
class CaptureVideoDataOutput : public std::enable_shared_from_this<CaptureVideoDataOutput> {
public:
    static constexpr std::uint32_t pixelFormat32BGRA = media::pixelFormat32BGRA;

    // Only 'BGRA' frames are made; another format is refused (false).
    bool setVideoSettings(std::uint32_t pixelFormatType);
    std::uint32_t pixelFormatType() const { return pixelFormat_; }
    // A frame that comes while the delegate's queue still has the previous one is dropped.
    void setAlwaysDiscardsLateVideoFrames(bool discards) { discardsLate_ = discards; }
    bool alwaysDiscardsLateVideoFrames() const { return discardsLate_; }
    // The delegate is held weakly: once it is gone, frames are dropped.
    void setSampleBufferDelegate(std::weak_ptr<SampleBufferDelegate> delegate,
                                 std::shared_ptr<dispatch::Queue> queue);

    // Called by the session, from any thread, for each frame it captured.
    void deliver(SampleBufferRef sample);
    // Frames delivered before this call and not yet handed to the delegate are dropped.
    void discardPending() { ++generation_; }

private:
    std::uint32_t pixelFormat_ = pixelFormat32BGRA;
    std::atomic<bool> discardsLate_{true};
    Mutex mutex_;
    std::weak_ptr<SampleBufferDelegate> delegate_ GUARDED_BY(mutex_);
    std::shared_ptr<dispatch::Queue> queue_ GUARDED_BY(mutex_);
    std::atomic<int> pending_{0};
    std::atomic<std::uint64_t> generation_{0};
};
using CaptureOutputRef = std::shared_ptr<CaptureVideoDataOutput>;

// Runs capture from one device input into one video data output. Thread-safe: configuration on one
// thread, startRunning/stopRunning on another (both block until done).
class CaptureSession {
public:
    // Why a session stopped on its own.
    enum class RuntimeError {
        // startRunning could not get the device going (held elsewhere, gone, no picture).
        couldNotStart,
        // It ran, then its device stopped (unplugged, taken away, an error on its stream).
        deviceStopped,
    };
    // Told on any thread, also from within startRunning: it must not call into the session.
    using RuntimeErrorHandler = std::function<void(RuntimeError)>;

    virtual ~CaptureSession() = default;

    // Set before the session first runs. After a report the session is no longer running.
    virtual void setRuntimeErrorHandler(RuntimeErrorHandler handler) = 0;

    // Changes between begin and commit take effect together at commit.
    virtual void beginConfiguration() = 0;
    virtual void commitConfiguration() = 0;
    virtual bool canSetSessionPreset(SessionPreset preset) const = 0;
    virtual void setSessionPreset(SessionPreset preset) = 0;
    virtual SessionPreset sessionPreset() const = 0;

    virtual std::vector<CaptureInputRef> inputs() const = 0;
    // False when the device has gone or is held elsewhere, or the session already has an input.
    virtual bool canAddInput(const CaptureInputRef& input) = 0;
    virtual void addInput(CaptureInputRef input) = 0;
    virtual void removeInput(const CaptureInputRef& input) = 0;

    virtual std::vector<CaptureOutputRef> outputs() const = 0;
    virtual bool canAddOutput(const CaptureOutputRef& output) = 0;
    virtual void addOutput(CaptureOutputRef output) = 0;
    virtual void removeOutput(const CaptureOutputRef& output) = 0;

    virtual bool isRunning() const = 0;
    virtual void startRunning() = 0;
    // No frame reaches an output's delegate queue after this returns.
    virtual void stopRunning() = 0;
};

}  // namespace platform::avcapture
