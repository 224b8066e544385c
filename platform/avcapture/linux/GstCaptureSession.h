/*
 * Keeps a capture session's settings and the GStreamer pipeline that runs on them. Changes to the
 * preset, inputs and outputs go straight into the shared settings and set a flag; the commit that
 * closes the outermost begin turns that flag into a stop and a start if the session is running.
 * The nesting count and the flag have one mutex and the pipeline another, and commit holds neither
 * while it restarts.
 */
#pragma once

#include "platform/avcapture/CaptureSession.h"
#include "platform/avcapture/SessionSettings.h"
#include "platform/avcapture/linux/GstObjects.h"
#include "platform/base/Mutex.h"

#include <atomic>
#include <memory>
#include <vector>

namespace platform::avcapture::gst {

class GstCaptureSystem;

// What the streaming thread may reach: the outputs to deliver to and whom to tell, the error flag.
struct SessionShared {
    SessionSettings settings;
    std::atomic<bool> failed{false};
    // Bus messages are kept only while start waits for the first frame.
    std::atomic<bool> waiting{false};
};

class GstCaptureSession final : public CaptureSession {
public:
    explicit GstCaptureSession(std::shared_ptr<GstCaptureSystem> system)
        : system_(std::move(system)), shared_(std::make_shared<SessionShared>()) {}
    // Stops while the members still exist; system_ and shared_ are let go only afterwards.
    ~GstCaptureSession() override { stopRunning(); }

    void setRuntimeErrorHandler(RuntimeErrorHandler handler) override {
        shared_->settings.setRuntimeErrorHandler(std::move(handler));
    }

    void beginConfiguration() override {
        MutexLock lock(mutex_);
        ++configuring_;
    }
    void commitConfiguration() override {
        bool restart;
        {
            MutexLock lock(mutex_);
            if (configuring_ > 0) --configuring_;
            // Only the commit that brings the count to 0 restarts: after two begins and one
            // change, the first commit leaves 1 and does nothing, the second leaves 0 and acts.
            restart = configuring_ == 0 && changed_;
            // Cleared even if the session is not running, so that a later commit without changes
            // does not restart it.
            if (configuring_ == 0) changed_ = false;
        }
        if (restart && isRunning()) {
            stopRunning();
            startRunning();
        }
    }
    bool canSetSessionPreset(SessionPreset) const override { return true; }
    void setSessionPreset(SessionPreset preset) override {
        shared_->settings.setPreset(preset);
        markChanged();
    }
    SessionPreset sessionPreset() const override { return shared_->settings.preset(); }

    std::vector<CaptureInputRef> inputs() const override { return shared_->settings.inputs(); }
    bool canAddInput(const CaptureInputRef& input) override;
    void addInput(CaptureInputRef input) override {
        shared_->settings.add(std::move(input));
        markChanged();
    }
    void removeInput(const CaptureInputRef& input) override {
        shared_->settings.remove(input);
        markChanged();
    }

    std::vector<CaptureOutputRef> outputs() const override { return shared_->settings.outputs(); }
    // One output at most, and not a null one.
    bool canAddOutput(const CaptureOutputRef& output) override { return output && !shared_->settings.hasOutput(); }
    void addOutput(CaptureOutputRef output) override {
        shared_->settings.add(std::move(output));
        markChanged();
    }
    void removeOutput(const CaptureOutputRef& output) override {
        shared_->settings.remove(output);
        markChanged();
    }

    bool isRunning() const override {
        MutexLock lock(runMutex_);
        // A session that has failed counts as not running even if its pipeline is still there, so
        // a commit does not restart it.
        return pipeline_ && !shared_->failed;
    }
    void startRunning() override;
    void stopRunning() override;

private:
    // Builds and plays the pipeline; false when it does not deliver a first frame.
    bool start();
    // A change made between begin and commit restarts a running session at commit.
    void markChanged() {
        MutexLock lock(mutex_);
        changed_ = true;
    }

    std::shared_ptr<GstCaptureSystem> system_;
    std::shared_ptr<SessionShared> shared_;
    mutable Mutex mutex_;
    int configuring_ GUARDED_BY(mutex_) = 0;
    bool changed_ GUARDED_BY(mutex_) = false;

    mutable Mutex runMutex_;
    GstPtr<GstElement> pipeline_ GUARDED_BY(runMutex_);
};

}  // namespace platform::avcapture::gst
