#pragma once

#include "platform/base/Mutex.h"
#include "platform/camio/Output.h"

#include <memory>

namespace platform::pipewire {

class CameraNode;

// A source stream's frames as the PipeWire camera node "Quillory Camera" (CameraNode), which
// browsers, OBS and GStreamer list: wanted while the node has a consumer; each frame is copied once
// into a PipeWire buffer on the node's thread.
// Thread-safe; reports on the node's thread ("quillory.camera.pipewire").
class CameraOutput : public camio::Output {
public:
    CameraOutput();
    ~CameraOutput() override;
    CameraOutput(const CameraOutput&) = delete;
    CameraOutput& operator=(const CameraOutput&) = delete;

    OptionalError start(const camio::StreamFormat& format, std::function<void(bool wanted)> onWanted) override;
    void send(std::shared_ptr<media::SampleBuffer> sample, bool unchanging) override;

private:
    std::shared_ptr<CameraNode> node() const;

    mutable Mutex mutex_;
    std::shared_ptr<CameraNode> node_ GUARDED_BY(mutex_);  // set once, by start()
};

}  // namespace platform::pipewire
