#include "Provider.h"

#include "platform/camio/linux/Service.h"
#include "platform/pipewire/CameraOutput.h"

// The backends: the camera's output is the PipeWire node, the service the camio socket.
int main() {
    return cameraExtensionMain(std::make_shared<platform::pipewire::CameraOutput>(), platform::camio::startService);
}
