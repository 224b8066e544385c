#pragma once

#include "platform/camio/Extension.h"
#include "platform/media/SampleBuffer.h"

#include <functional>
#include <memory>

namespace platform::camio {

// Somewhere besides the camera transport that shows a source stream's frames to consumers of its
// own, in the extension's process: the PipeWire camera node (a V4L2 loopback device would be
// another). The extension's entry makes it; the output stream feeds it each frame it sends.
// Thread-safe: it reports its consumers on a thread of its own, frames come from any thread.
class Output {
public:
    virtual ~Output() = default;
    // Begins offering frames of `format` (its description's size and pixel format, at its shortest
    // frame duration). `onWanted(true)` when a first consumer arrives, `onWanted(false)` when the
    // last leaves. Fails (and stays silent) for a format it cannot carry.
    virtual OptionalError start(const StreamFormat& format, std::function<void(bool wanted)> onWanted) = 0;
    // Here is a frame; returns at once, holding the sample until its pixels are taken. `unchanging`:
    // the caller's promise that these pixels never change (the placeholder), so a buffer that
    // already holds them need not be filled again.
    virtual void send(std::shared_ptr<media::SampleBuffer> sample, bool unchanging) = 0;
};

}  // namespace platform::camio
