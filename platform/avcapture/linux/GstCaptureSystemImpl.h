#pragma once

#include "platform/avcapture/CaptureSystem.h"
#include "platform/avcapture/linux/CaptureFormat.h"
#include "platform/avcapture/linux/GstCaptureDevice.h"
#include "platform/avcapture/linux/GstCaptureSession.h"
#include "platform/avcapture/linux/ListerOutput.h"
#include "platform/base/Mutex.h"
#include "platform/base/Wakeup.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

namespace platform::avcapture::gst {

constexpr const char* errorDomain = "platform.avcapture";

class GstCaptureSystem final : public CaptureSystem, public std::enable_shared_from_this<GstCaptureSystem> {
public:
    explicit GstCaptureSystem(std::string pipewireLister) : pipewireLister_(std::move(pipewireLister)) {
        gst_init(nullptr, nullptr);
    }
    ~GstCaptureSystem() override {
        if (monitor_.joinable()) {
            stopping_ = true;
            wakeup_.raise();
            monitor_.join();
        }
        stopProviders();
    }

    // What GstDeviceMonitor with a Video/Source filter lists, provider by provider in rank order,
    // except that GStreamer's PipeWire provider is asked in a helper process (see PipeWireCameras.cpp).
    std::vector<CaptureDeviceRef> discoverVideoDevices() override {
        MutexLock lock(discovery_);
        return assemble(hasPipeWireProvider() ? listPipeWireSources().value_or(PipeWireSources{}) : PipeWireSources{});
    }

    std::unique_ptr<DeviceWatch> watchVideoDevices(std::shared_ptr<dispatch::Queue> queue, OnDevices onDevices) override {
        auto watch = std::make_unique<Watch>();
        Watcher watcher{std::move(queue), std::make_shared<OnDevices>(std::move(onDevices)), watch->alive};
        MutexLock lock(watchers_);
        watcherList_.push_back(watcher);
        if (!monitor_.joinable())
            monitor_ = std::thread([this] { monitor(); });
        else if (reported_)
            report(watcher, known());
        return watch;
    }

    // Camera permission on Linux is the right to open the device node; PipeWire cameras are
    // listed only to clients that may use them. Asked on a thread of its own: it discovers.
    void requestAccessForVideo(std::function<void(bool)> completion) override {
        std::thread([self = shared_from_this(), completion = std::move(completion)] {
            const bool granted = self->accessGranted();
            if (completion) completion(granted);
        }).detach();
    }

    std::shared_ptr<CaptureSession> makeSession() override {
        return std::make_shared<GstCaptureSession>(shared_from_this());
    }

    std::variant<CaptureInputRef, Error> makeDeviceInput(const CaptureDeviceRef& device) override {
        auto* gstDevice = dynamic_cast<const GstCaptureDevice*>(device.get());
        if (!gstDevice) return Error(errorDomain, 1, "This camera can't be used: it isn't a capture device.");
        GstElement* element = gstDevice->createElement();
        if (!element)
            return Error(errorDomain, 2, "The camera “" + device->localizedName() + "” can't be opened.");
        gst_object_unref(gst_object_ref_sink(element));
        if (!chooseFormat(*gstDevice, SessionPreset::high))
            return Error(errorDomain, 3, "The camera “" + device->localizedName() + "” offers no video format that can be used.");
        return std::make_shared<CaptureDeviceInput>(device);
    }

    // Whether the device is among those last discovered. Whether it can deliver a frame now (nobody
    // holds it) shows when the session starts, on the session's queue.
    bool devicePresent(const CaptureDevice& device) {
        const auto devices = known();
        return std::any_of(devices.begin(), devices.end(), [&](const auto& d) { return d->uniqueID() == device.uniqueID(); });
    }

private:
    static constexpr const char* pipewireProvider = "pipewiredeviceprovider";
    // Changes come in bursts (a node and its ports): one discovery once they settle.
    static constexpr std::chrono::milliseconds settle{150};
    // A watcher that ends is started again after this, twice as long each time it ended without a
    // word (no PipeWire daemon to talk to), up to a minute.
    static constexpr std::chrono::seconds watcherRestart{2};
    static constexpr std::chrono::seconds watcherRestartMost{60};

    struct Watch final : DeviceWatch {
        std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    };
    struct Watcher {
        std::shared_ptr<dispatch::Queue> queue;
        std::shared_ptr<OnDevices> onDevices;
        std::weak_ptr<bool> alive;
    };

    static void report(const Watcher& watcher, std::vector<CaptureDeviceRef> devices) {
        watcher.queue->async([watcher, devices = std::move(devices)] {
            if (watcher.alive.lock()) (*watcher.onDevices)(devices);
        });
    }

    static bool hasPipeWireProvider() {
        GstPtr<GstDeviceProviderFactory> factory(gst_device_provider_factory_find(pipewireProvider));
        return factory != nullptr;
    }

    std::vector<CaptureDeviceRef> known() {
        MutexLock lock(knownMutex_);
        return known_;
    }

    bool accessGranted() {
        // While the monitor runs, the devices it found; the first list may still be coming.
        bool monitoring;
        {
            MutexLock lock(watchers_);
            monitoring = monitor_.joinable();
        }
        for (const auto& device : monitoring ? known() : discoverVideoDevices()) {
            const auto& path = static_cast<const GstCaptureDevice&>(*device).devicePath();
            if (path.empty()) return true;
            int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ::close(fd);
                return true;
            }
            if (errno == EACCES || errno == EPERM) return false;
        }
        return true;
    }

    // The devices of every Video/Source provider in rank order, PipeWire's from `pipewire`. A
    // provider the monitor started answers from the list it keeps; the others are probed.
    std::vector<CaptureDeviceRef> assemble(const PipeWireSources& pipewire) REQUIRES(discovery_) {
        std::vector<CaptureDeviceRef> devices;
        GList* factories = gst_device_provider_factory_list_get_device_providers(GstRank(GST_RANK_NONE + 1));
        const auto& hidden = pipewire.hiddenProviders;
        for (GList* f = factories; f; f = f->next) {
            auto* factory = GST_DEVICE_PROVIDER_FACTORY(f->data);
            const std::string name = GST_OBJECT_NAME(factory);
            if (name == pipewireProvider) {
                devices.insert(devices.end(), pipewire.devices.begin(), pipewire.devices.end());
                continue;
            }
            if (std::find(hidden.begin(), hidden.end(), name) != hidden.end()) continue;
            if (!gst_device_provider_factory_has_classes(factory, "Video/Source")) continue;
            GstPtr<GstDeviceProvider> provider(startedProvider(name));
            if (!provider) provider.reset(gst_device_provider_factory_get(factory));
            if (!provider) continue;
            GList* list = gst_device_provider_get_devices(provider.get());
            for (GList* l = list; l; l = l->next)
                if (gst_device_has_classes(GST_DEVICE(l->data), "Video/Source"))
                    devices.push_back(std::make_shared<GstCaptureDevice>(GST_DEVICE(l->data)));
            g_list_free_full(list, gst_object_unref);
        }
        gst_plugin_feature_list_free(factories);
        MutexLock lock(knownMutex_);
        known_ = devices;
        return devices;
    }

    // A helper that crashes is asked again (twice at most); one that can't be run lists none, and
    // one that hangs is not asked again now: it would only hang again.
    std::optional<PipeWireSources> listPipeWireSources() const REQUIRES(discovery_);

    // The monitor's thread ("quillory.mac.devices"): discovers, then follows the in-process
    // providers' bus messages and the PipeWire watcher's reports, rediscovering on each change.
    void monitor();
    void startProviders(const std::vector<std::string>& hidden);
    void stopProviders();
    GstDeviceProvider* startedProvider(const std::string& name);
    void publish(std::vector<CaptureDeviceRef> devices);

    std::string pipewireLister_;
    Mutex discovery_;  // one discovery at a time

    Mutex knownMutex_;
    std::vector<CaptureDeviceRef> known_ GUARDED_BY(knownMutex_);

    Mutex watchers_;
    std::vector<Watcher> watcherList_ GUARDED_BY(watchers_);
    std::atomic<bool> reported_{false};
    std::vector<CaptureDeviceRef> lastReported_;  // monitor thread only

    Mutex providersMutex_;
    std::vector<std::pair<std::string, GstPtr<GstDeviceProvider>>> providers_ GUARDED_BY(providersMutex_);
    Wakeup wakeup_;    // a provider's bus spoke, or the system is going
    Wakeup changed_;   // raised by the providers' bus handlers
    std::atomic<bool> stopping_{false};
    std::thread monitor_ GUARDED_BY(watchers_);
};

}  // namespace platform::avcapture::gst
