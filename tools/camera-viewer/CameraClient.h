/*
 * Finds a camera device by its exact name and hands the frames of its first stream to a caller
 * that waits for them. The lookup yields a Camera, a Watcher is built from it, and start() must
 * succeed before next(), because start() obtains the queue that next() reads. The hardware's
 * callback only raises a flag in a shared Signal; the frames travel through the queue, and next()
 * sleeps on the flag while the queue is empty.
 */
#pragma once

#include "platform/camio/Hardware.h"
#include "platform/media/HostClock.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The device side as the camera's tools use it: find "Quillory Camera", open one of its streams.
namespace camera_client {

using namespace platform::camio;

struct Camera {
    ObjectID device = 0;
    std::vector<ObjectID> streams;  // output first, sink second
};

inline std::optional<Camera> findCamera(Hardware& hardware, const std::string& name = "Quillory Camera") {
    for (ObjectID device : objectIDs(hardware, kObjectSystemObject, kHardwarePropertyDevices)) {
        StringRef value = nullptr;
        std::uint32_t used = 0;
        // A non-zero status or a null string means the name can't be read; the device is skipped
        // so that it can't hide a later match.
        if (hardware.getPropertyData(device, {kObjectPropertyName}, 0, nullptr, sizeof value, used, &value) != 0 || !value)
            continue;
        if (*value == name) return Camera{device, objectIDs(hardware, device, kDevicePropertyStreams)};
    }
    return std::nullopt;
}

// Waits for the camera to appear (an extension just started needs a moment to listen).
inline std::optional<Camera> waitForCamera(Hardware& hardware, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto camera = findCamera(hardware)) return camera;
        // The deadline is tested after the search, so even a timeout of 0 looks once.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// An output stream being watched: frames arrive in `queue`; next() waits for one.
class Watcher {
public:
    Watcher(std::shared_ptr<Hardware> hardware, const Camera& camera) : hardware_(std::move(hardware)), camera_(camera) {}
    ~Watcher() {
        if (started_) hardware_->stopStream(camera_.device, camera_.streams[0]);
    }

    Status start() {
        if (camera_.streams.empty()) return kHardwareBadStreamError;
        // The callback holds the Signal, not the Watcher, so a late call after the Watcher is gone
        // still finds a live mutex.
        auto signal = signal_;
        if (Status s = hardware_->copyBufferQueue(camera_.streams[0], [signal] { signal->notify(); }, queue_)) return s;
        Status s = hardware_->startStream(camera_.device, camera_.streams[0]);
        started_ = s == 0;
        return s;
    }

    std::shared_ptr<platform::media::SampleBuffer> next(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // The flag doesn't count frames: two arrivals before a wait leave one flag, so the
            // queue is tried first and the second frame comes out without waiting. A leftover flag
            // costs one more turn of the loop.
            if (auto sample = queue_->dequeue()) return sample;
            if (!signal_->waitUntil(deadline)) return queue_->dequeue();
        }
    }

private:
    struct Signal {
        std::mutex mutex;
        std::condition_variable changed;
        bool pending = false;
        void notify() {
            {
                std::lock_guard lock(mutex);
                pending = true;
            }
            changed.notify_all();
        }
        bool waitUntil(std::chrono::steady_clock::time_point deadline) {
            std::unique_lock lock(mutex);
            // With the predicate, a notification sent before the wait still counts and a spurious
            // wake-up doesn't; false means the deadline passed with no flag.
            const bool woke = changed.wait_until(lock, deadline, [&] { return pending; });
            pending = false;
            return woke;
        }
    };

    std::shared_ptr<Hardware> hardware_;
    Camera camera_;
    std::shared_ptr<platform::media::SimpleQueue> queue_;
    std::shared_ptr<Signal> signal_ = std::make_shared<Signal>();
    bool started_ = false;
};

// Milliseconds from a frame's presentation time to now, on the shared host clock.
inline double latencyMs(const platform::media::SampleBuffer& sample) {
    return (platform::media::systemHostClock()->time().seconds() - sample.presentationTimeStamp().seconds()) * 1000.0;
}

}  // namespace camera_client
