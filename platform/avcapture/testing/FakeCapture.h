#pragma once

#include "platform/avcapture/CaptureSystem.h"
#include "platform/avcapture/SessionSettings.h"
#include "platform/base/Mutex.h"

#include <optional>
#include <string>
#include <vector>

namespace platform::avcapture::testing {

class FakeDevice final : public CaptureDevice {
public:
    FakeDevice(std::string name, std::string id) : name_(std::move(name)), id_(std::move(id)) {}
    const std::string& localizedName() const override { return name_; }
    const std::string& uniqueID() const override { return id_; }

private:
    std::string name_;
    std::string id_;
};

// A session that records what it was asked, refuses on demand and delivers the frames a test hands it.
class FakeSession final : public CaptureSession {
public:
    bool refuseInput = false;
    bool refuseOutput = false;
    bool failToStart = false;  // startRunning reports couldNotStart instead of running

    // Every call in order: "begin", "commit", "preset 1280x720", "preset high", "remove input",
    // "remove output", "add input", "add output", "start", "stop".
    std::vector<std::string> calls() const {
        MutexLock lock(mutex_);
        return calls_;
    }
    int openConfigurations() const {
        MutexLock lock(mutex_);
        return depth_;
    }
    // Hands a frame to every output, as the capture thread would.
    void emit(const SampleBufferRef& sample) {
        for (const auto& output : outputs()) output->deliver(sample);
    }

    // The device stops while running, as an unplugged one does.
    void failWhileRunning() {
        {
            MutexLock lock(mutex_);
            running_ = false;
        }
        settings_.report(RuntimeError::deviceStopped);
    }

    void setRuntimeErrorHandler(RuntimeErrorHandler handler) override {
        settings_.setRuntimeErrorHandler(std::move(handler));
    }
    void beginConfiguration() override {
        record("begin", [&]() REQUIRES(mutex_) { ++depth_; });
    }
    void commitConfiguration() override {
        record("commit", [&]() REQUIRES(mutex_) { --depth_; });
    }
    bool canSetSessionPreset(SessionPreset) const override { return true; }
    void setSessionPreset(SessionPreset p) override {
        record(p == SessionPreset::preset1280x720 ? "preset 1280x720" : "preset high",
               [&]() REQUIRES(mutex_) { settings_.setPreset(p); });
    }
    SessionPreset sessionPreset() const override { return settings_.preset(); }
    std::vector<CaptureInputRef> inputs() const override { return settings_.inputs(); }
    bool canAddInput(const CaptureInputRef& input) override {
        MutexLock lock(mutex_);
        return input && !refuseInput && !settings_.hasInput();
    }
    void addInput(CaptureInputRef input) override {
        record("add input", [&]() REQUIRES(mutex_) { settings_.add(std::move(input)); });
    }
    void removeInput(const CaptureInputRef& input) override {
        record("remove input", [&]() REQUIRES(mutex_) { settings_.remove(input); });
    }
    std::vector<CaptureOutputRef> outputs() const override { return settings_.outputs(); }
    bool canAddOutput(const CaptureOutputRef& output) override {
        MutexLock lock(mutex_);
        return output && !refuseOutput && !settings_.hasOutput();
    }
    void addOutput(CaptureOutputRef output) override {
        record("add output", [&]() REQUIRES(mutex_) { settings_.add(std::move(output)); });
    }
    void removeOutput(const CaptureOutputRef& output) override {
        record("remove output", [&]() REQUIRES(mutex_) { settings_.remove(output); });
    }
    bool isRunning() const override {
        MutexLock lock(mutex_);
        return running_;
    }
    void startRunning() override {
        record("start", [&]() REQUIRES(mutex_) { running_ = settings_.hasInput() && !failToStart; });
        {
            MutexLock lock(mutex_);
            if (!failToStart) return;
        }
        settings_.report(RuntimeError::couldNotStart);
    }
    void stopRunning() override {
        record("stop", [&]() REQUIRES(mutex_) { running_ = false; });
        for (const auto& output : outputs()) output->discardPending();
    }

private:
    // The call is logged and made under one lock, so that the log keeps the order of the calls;
    // `f` is a lambda that REQUIRES(mutex_).
    template <typename F>
    void record(const char* call, F&& f) {
        MutexLock lock(mutex_);
        calls_.push_back(call);
        f();
    }

    mutable Mutex mutex_;
    std::vector<std::string> calls_ GUARDED_BY(mutex_);
    int depth_ GUARDED_BY(mutex_) = 0;
    bool running_ GUARDED_BY(mutex_) = false;
    SessionSettings settings_;
};

class FakeCaptureSystem final : public CaptureSystem {
public:
    // What discovery finds; change it through `plug` once something watches.
    std::vector<CaptureDeviceRef> devices;
    bool accessGranted = true;
    std::optional<Error> inputError;  // makeDeviceInput fails with it
    std::vector<std::shared_ptr<FakeSession>> sessions;  // every session made, in order

    std::vector<CaptureDeviceRef> discoverVideoDevices() override { return devices; }
    // Reports at once when called on `queue` (the first discovery is instant here), else on it.
    std::unique_ptr<DeviceWatch> watchVideoDevices(std::shared_ptr<dispatch::Queue> queue, OnDevices onDevices) override {
        auto watch = std::make_unique<Watch>();
        watchers_.push_back({queue, std::make_shared<OnDevices>(std::move(onDevices)), watch->alive});
        report(watchers_.back());
        return watch;
    }
    // Devices come or go: every watcher hears the new list.
    void plug(std::vector<CaptureDeviceRef> now) {
        devices = std::move(now);
        for (const auto& watcher : watchers_) report(watcher);
    }
    void requestAccessForVideo(std::function<void(bool)> completion) override {
        if (completion) completion(accessGranted);
    }
    std::shared_ptr<CaptureSession> makeSession() override {
        sessions.push_back(std::make_shared<FakeSession>());
        return sessions.back();
    }
    std::variant<CaptureInputRef, Error> makeDeviceInput(const CaptureDeviceRef& device) override {
        if (inputError) return *inputError;
        return std::make_shared<CaptureDeviceInput>(device);
    }

private:
    struct Watch final : DeviceWatch {
        std::shared_ptr<bool> alive = std::make_shared<bool>(true);
        ~Watch() override { *alive = false; }
    };
    struct Watcher {
        std::shared_ptr<dispatch::Queue> queue;
        std::shared_ptr<OnDevices> onDevices;
        std::weak_ptr<bool> alive;
    };
    void report(const Watcher& watcher) {
        auto run = [watcher, list = devices] {
            if (auto alive = watcher.alive.lock(); alive && *alive) (*watcher.onDevices)(list);
        };
        if (watcher.queue->isCurrent())
            run();
        else
            watcher.queue->async(run);
    }
    std::vector<Watcher> watchers_;
};

}  // namespace platform::avcapture::testing
