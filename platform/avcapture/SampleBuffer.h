#pragma once

#include "platform/media/SampleBuffer.h"

#include <memory>

namespace platform::avcapture {

// A capture output's frames are media samples: a read-only 'BGRA' image buffer over the capture's
// own memory (nothing is copied) and its host-clock presentation time. A sample may come without
// an image buffer (the output delivers what it got).
using media::SampleBuffer;
using SampleBufferRef = std::shared_ptr<const SampleBuffer>;

}  // namespace platform::avcapture
