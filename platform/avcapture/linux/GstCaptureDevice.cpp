/*
 * Reads text properties of a GStreamer device and derives its identifier from them.
 */
#include "platform/avcapture/linux/GstCaptureDevice.h"

namespace platform::avcapture::gst {

std::string stringProperty(const GstStructure* props, const char* key) {
    if (!props) return {};
    const char* value = gst_structure_get_string(props, key);
    return value ? value : "";
}


std::string uniqueIDOf(const std::string& name, const GstStructure* props) {
    // The first key with a value wins, so reordering the keys would change the identifiers of
    // devices that have several.
    for (const char* key : {"device.serial", "object.path", "api.v4l2.path", "device.path", "node.name"}) {
        std::string value = stringProperty(props, key);
        if (!value.empty()) return value;
    }
    return "gst:" + name;
}

}  // namespace platform::avcapture::gst
