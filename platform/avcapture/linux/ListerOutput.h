#pragma once

#include "platform/avcapture/CaptureDevice.h"

#include <string>
#include <vector>

namespace platform::avcapture::gst {

// What the PipeWire lister printed: its cameras, and the in-process providers that list the same
// cameras again and are to be left out.
struct PipeWireSources {
    std::vector<CaptureDeviceRef> devices;
    std::vector<std::string> hiddenProviders;
};

// Lines of tab-separated fields: `hides PROVIDER` and `device NAME CAPS PROPERTIES`; any other
// line is passed over. Only cameras are kept: nodes that PipeWire's camera monitors mark with the
// media role "Camera". Screen casts and other programs' video streams are sources too, unmarked.
PipeWireSources parseListing(const std::string& text);

}  // namespace platform::avcapture::gst
