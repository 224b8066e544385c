#pragma once

#include "platform/avcapture/CaptureDevice.h"
#include "platform/avcapture/CaptureSession.h"
#include "platform/base/Error.h"

#include "platform/dispatch/Queue.h"

#include <functional>
#include <memory>
#include <variant>
#include <vector>

namespace platform::avcapture {

// Reports of the video devices as they come and go, for as long as it is held.
class DeviceWatch {
public:
    virtual ~DeviceWatch() = default;
};

// The capture framework as the application meets it: discovery, permission, sessions and inputs.
// Thread-safe.
class CaptureSystem {
public:
    using OnDevices = std::function<void(std::vector<CaptureDeviceRef>)>;

    virtual ~CaptureSystem() = default;

    // The video capture devices present now, in discovery order. Blocks while it asks the system,
    // which may take seconds: not for a queue that must keep turning.
    virtual std::vector<CaptureDeviceRef> discoverVideoDevices() = 0;
    // Follows the video devices: `onDevices` gets the whole list, in discovery order, on `queue`,
    // once the first discovery is done and then after every change (a device came or went).
    // Discovery runs on the system's own threads; this returns at once. Once the watch is
    // destroyed, no report starts any more.
    virtual std::unique_ptr<DeviceWatch> watchVideoDevices(std::shared_ptr<dispatch::Queue> queue,
                                                           OnDevices onDevices) = 0;
    // Answers whether the application may use video capture devices. The answer may come on any
    // thread, also on the calling one before this returns; the caller's thread is not kept waiting.
    virtual void requestAccessForVideo(std::function<void(bool granted)> completion) = 0;
    virtual std::shared_ptr<CaptureSession> makeSession() = 0;
    // An input for `device`, or the reason none can be made (a text for the user).
    virtual std::variant<CaptureInputRef, Error> makeDeviceInput(const CaptureDeviceRef& device) = 0;
};

}  // namespace platform::avcapture
