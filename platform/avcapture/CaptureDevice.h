#pragma once

#include <memory>
#include <string>

namespace platform::avcapture {

// A video capture device (a webcam). Immutable; shared by whoever lists or uses it.
class CaptureDevice {
public:
    virtual ~CaptureDevice() = default;
    virtual const std::string& localizedName() const = 0;
    // Stable for the same device across runs and discoveries.
    virtual const std::string& uniqueID() const = 0;
};

using CaptureDeviceRef = std::shared_ptr<const CaptureDevice>;

}  // namespace platform::avcapture
