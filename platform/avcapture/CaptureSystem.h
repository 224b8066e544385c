#pragma once

#include "platform/avcapture/CaptureDevice.h"
#include "platform/avcapture/CaptureSession.h"
#include "platform/base/Error.h"

#include <functional>
#include <memory>
#include <variant>
#include <vector>

namespace platform::avcapture {

// The capture framework as the application meets it: discovery, permission, sessions and inputs.
// Thread-safe.
class CaptureSystem {
public:
    virtual ~CaptureSystem() = default;

    // The video capture devices present now, in discovery order.
    virtual std::vector<CaptureDeviceRef> discoverVideoDevices() = 0;
    // Answers whether the application may use video capture devices. The answer may come on any
    // thread, also on the calling one before this returns.
    virtual void requestAccessForVideo(std::function<void(bool granted)> completion) = 0;
    virtual std::shared_ptr<CaptureSession> makeSession() = 0;
    // An input for `device`, or the reason none can be made (a text for the user).
    virtual std::variant<CaptureInputRef, Error> makeDeviceInput(const CaptureDeviceRef& device) = 0;
};

}  // namespace platform::avcapture
