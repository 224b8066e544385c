#pragma once

#include "platform/avcapture/CaptureDevice.h"
#include "platform/avcapture/linux/GstObjects.h"

#include <string>

namespace platform::avcapture::gst {

// A string property of a device, empty when it has none.
std::string stringProperty(const GstStructure* props, const char* key);
// A stable name for the device: the node path that PipeWire or the kernel gives it.
std::string uniqueIDOf(const std::string& name, const GstStructure* props);

class GstCaptureDevice final : public CaptureDevice {
public:
    // A device from a provider in this process.
    explicit GstCaptureDevice(GstDevice* device) : device_(GST_DEVICE(gst_object_ref(device))) {
        gchar* name = gst_device_get_display_name(device);
        StructurePtr props(gst_device_get_properties(device));
        init(name ? name : "", props.get());
        g_free(name);
        caps_.reset(gst_device_get_caps(device));
    }
    // A PipeWire video source as the helper process described it; opened with pipewiresrc.
    GstCaptureDevice(std::string name, CapsPtr caps, StructurePtr props) : caps_(std::move(caps)) {
        init(std::move(name), props.get());
        target_ = stringProperty(props.get(), "object.serial");
        if (target_.empty()) target_ = stringProperty(props.get(), "node.name");
    }

    const std::string& localizedName() const override { return name_; }
    const std::string& uniqueID() const override { return id_; }
    GstCaps* caps() const { return caps_.get(); }
    // The kernel node for V4L2 cameras; empty for the others.
    const std::string& devicePath() const { return devicePath_; }
    // A new, floating source element for the device, or null.
    GstElement* createElement() const {
        if (device_) return gst_device_create_element(device_.get(), nullptr);
        GstElement* source = gst_element_factory_make("pipewiresrc", nullptr);
        if (source) g_object_set(source, "target-object", target_.c_str(), nullptr);
        return source;
    }

private:
    void init(std::string name, const GstStructure* props) {
        name_ = std::move(name);
        id_ = uniqueIDOf(name_, props);
        devicePath_ = stringProperty(props, "api.v4l2.path");
        if (devicePath_.empty() && stringProperty(props, "device.api") == "v4l2")
            devicePath_ = stringProperty(props, "device.path");
    }

    GstPtr<GstDevice> device_;
    CapsPtr caps_;
    std::string target_;
    std::string name_;
    std::string id_;
    std::string devicePath_;
};

}  // namespace platform::avcapture::gst
