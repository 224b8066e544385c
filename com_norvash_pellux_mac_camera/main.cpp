#include "Provider.h"

#include "platform/pipewire/CameraOutput.h"

// The backend of the camera's output: the PipeWire node.
int main() { return cameraExtensionMain(std::make_shared<platform::pipewire::CameraOutput>()); }
