#pragma once

#include "platform/avcapture/CaptureSystem.h"

#include <memory>
#include <string>

namespace platform::avcapture {

// The helper program that lists PipeWire cameras: the installed one next to the running program,
// else the one in the build tree.
std::string pipewireCamerasPath();

// The capture framework on GStreamer: devices from GStreamer's device providers (Video/Source: V4L2
// and PipeWire cameras; the PipeWire ones listed by `pipewireLister` in a process of its own),
// sessions as `source ! [jpegdec] ! videoconvert ! BGRA ! appsink` pipelines.
std::shared_ptr<CaptureSystem> makeGstCaptureSystem(std::string pipewireLister = pipewireCamerasPath());

}  // namespace platform::avcapture
