#pragma once

#include "platform/avcapture/CaptureSystem.h"

#include <memory>

namespace platform::avcapture {

// The capture framework on GStreamer: devices from GstDeviceMonitor (Video/Source: V4L2 and
// PipeWire cameras), sessions as `source ! [jpegdec] ! videoconvert ! BGRA ! appsink` pipelines.
std::shared_ptr<CaptureSystem> makeGstCaptureSystem();

}  // namespace platform::avcapture
