#pragma once

#include "platform/avcapture/CaptureSession.h"
#include "platform/avcapture/linux/GstObjects.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace platform::avcapture::gst {

class GstCaptureSystem;

// What the streaming thread may reach: the outputs to deliver to, the error flag and whom to tell.
struct SessionShared {
    std::mutex mutex;
    std::vector<CaptureOutputRef> outputs;
    CaptureSession::RuntimeErrorHandler onError;
    std::atomic<bool> failed{false};
    // Bus messages are kept only while start waits for the first frame.
    std::atomic<bool> waiting{false};

    void report(CaptureSession::RuntimeError error) {
        CaptureSession::RuntimeErrorHandler handler;
        {
            std::lock_guard lock(mutex);
            handler = onError;
        }
        if (handler) handler(error);
    }
};

class GstCaptureSession final : public CaptureSession {
public:
    explicit GstCaptureSession(std::shared_ptr<GstCaptureSystem> system)
        : system_(std::move(system)), shared_(std::make_shared<SessionShared>()) {}
    ~GstCaptureSession() override { stopRunning(); }

    void setRuntimeErrorHandler(RuntimeErrorHandler handler) override {
        std::lock_guard lock(shared_->mutex);
        shared_->onError = std::move(handler);
    }

    void beginConfiguration() override {
        std::lock_guard lock(mutex_);
        ++configuring_;
    }
    void commitConfiguration() override {
        bool restart;
        {
            std::lock_guard lock(mutex_);
            if (configuring_ > 0) --configuring_;
            restart = configuring_ == 0 && changed_;
            if (configuring_ == 0) changed_ = false;
        }
        if (restart && isRunning()) {
            stopRunning();
            startRunning();
        }
    }
    bool canSetSessionPreset(SessionPreset) const override { return true; }
    void setSessionPreset(SessionPreset preset) override { change([&] { preset_ = preset; }); }
    SessionPreset sessionPreset() const override {
        std::lock_guard lock(mutex_);
        return preset_;
    }

    std::vector<CaptureInputRef> inputs() const override {
        std::lock_guard lock(mutex_);
        return inputs_;
    }
    bool canAddInput(const CaptureInputRef& input) override;
    void addInput(CaptureInputRef input) override {
        change([&] {
            if (std::find(inputs_.begin(), inputs_.end(), input) == inputs_.end()) inputs_.push_back(std::move(input));
        });
    }
    void removeInput(const CaptureInputRef& input) override {
        change([&] { inputs_.erase(std::remove(inputs_.begin(), inputs_.end(), input), inputs_.end()); });
    }

    std::vector<CaptureOutputRef> outputs() const override {
        std::lock_guard lock(shared_->mutex);
        return shared_->outputs;
    }
    bool canAddOutput(const CaptureOutputRef& output) override {
        std::lock_guard lock(shared_->mutex);
        return output && shared_->outputs.empty();
    }
    void addOutput(CaptureOutputRef output) override {
        change([&] {
            std::lock_guard lock(shared_->mutex);
            auto& outs = shared_->outputs;
            if (std::find(outs.begin(), outs.end(), output) == outs.end()) outs.push_back(std::move(output));
        });
    }
    void removeOutput(const CaptureOutputRef& output) override {
        change([&] {
            std::lock_guard lock(shared_->mutex);
            auto& outs = shared_->outputs;
            outs.erase(std::remove(outs.begin(), outs.end(), output), outs.end());
        });
    }

    bool isRunning() const override {
        std::lock_guard lock(runMutex_);
        return pipeline_ && !shared_->failed;
    }
    void startRunning() override;
    void stopRunning() override;

private:
    // Builds and plays the pipeline; false when it does not deliver a first frame.
    bool start();
    template <typename F>
    void change(F&& f) {
        std::lock_guard lock(mutex_);
        f();
        changed_ = true;
    }

    std::shared_ptr<GstCaptureSystem> system_;
    std::shared_ptr<SessionShared> shared_;
    mutable std::mutex mutex_;
    int configuring_ = 0;
    bool changed_ = false;
    SessionPreset preset_ = SessionPreset::high;
    std::vector<CaptureInputRef> inputs_;

    mutable std::mutex runMutex_;
    GstPtr<GstElement> pipeline_;
};

}  // namespace platform::avcapture::gst
