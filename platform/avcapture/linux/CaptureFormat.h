#pragma once

#include "platform/avcapture/CaptureSession.h"

#include <optional>

namespace platform::avcapture::gst {

class GstCaptureDevice;

// The device's format that a preset asks for: the preset's size if offered, else the largest; raw
// video before MJPEG at the same size.
struct Format {
    bool jpeg = false;
    int width = 0;
    int height = 0;
};

// None when the device offers no raw or MJPEG video.
std::optional<Format> chooseFormat(const GstCaptureDevice& device, SessionPreset preset);

}  // namespace platform::avcapture::gst
