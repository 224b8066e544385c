#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace platform::pipewire {

// Publishes a camera of the device side as the PipeWire node (CameraNode): while the node has
// consumers, the bridge is one more user of the camera's output stream, as a meeting application
// would be, and hands each frame the stream sends to the node; with none, it stops using it.
// The extension's entry makes one for its own camera once its service runs.
// Lives on its queue "quillory.camera.pipewire.bridge"; frames arrive on a platform thread.
class CameraBridge {
public:
    // `unchangingInode`: the memory of a picture that never changes (the placeholder), which a
    // PipeWire buffer already holding it sends again without a copy; 0 for none.
    explicit CameraBridge(std::string cameraName, ino_t unchangingInode = 0);
    ~CameraBridge();
    CameraBridge(const CameraBridge&) = delete;
    CameraBridge& operator=(const CameraBridge&) = delete;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform::pipewire
