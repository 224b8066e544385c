// quillory-pipewire-cameras: prints the PipeWire video sources that GStreamer's PipeWire device
// provider finds, for GstCaptureSystem, which asks in this short-lived process of its own: that
// provider (0.3.65) corrupts the heap of the process that uses it now and then, and hangs next to
// a running pipewiresrc. Only its probe is used here: its start/stop is where the double free lies.
// Output, one line each, fields separated by tabs:
//   device <display name> <caps> <properties>   (caps and properties in GStreamer's text form)
//   hides <provider name>                        (providers whose devices PipeWire already offers)
#include <gst/gst.h>

#include <cstdio>
#include <string>

namespace {

// Tabs and newlines would break the line format; GStreamer's text forms escape them anyway.
std::string field(const char* text) {
    std::string value = text ? text : "";
    for (char& c : value)
        if (c == '\t' || c == '\n') c = ' ';
    return value;
}

}  // namespace

int main() {
    gst_init(nullptr, nullptr);
    GstDeviceProvider* provider = gst_device_provider_factory_get_by_name("pipewiredeviceprovider");
    if (!provider) return 0;
    GList* devices = gst_device_provider_get_devices(provider);
    // In the provider's order, as GstDeviceMonitor would list them.
    for (GList* item = devices; item; item = item->next) {
        auto* device = GST_DEVICE(item->data);
        if (!gst_device_has_classes(device, "Video/Source")) continue;
        gchar* name = gst_device_get_display_name(device);
        GstCaps* caps = gst_device_get_caps(device);
        gchar* capsText = caps ? gst_caps_to_string(caps) : g_strdup("");
        GstStructure* props = gst_device_get_properties(device);
        gchar* propsText = props ? gst_structure_to_string(props) : g_strdup("");
        std::printf("device\t%s\t%s\t%s\n", field(name).c_str(), field(capsText).c_str(), field(propsText).c_str());
        g_free(propsText);
        if (props) gst_structure_free(props);
        g_free(capsText);
        if (caps) gst_caps_unref(caps);
        g_free(name);
    }
    g_list_free_full(devices, gst_object_unref);
    gchar** hidden = gst_device_provider_get_hidden_providers(provider);
    for (gchar** h = hidden; h && *h; ++h) std::printf("hides\t%s\n", field(*h).c_str());
    g_strfreev(hidden);
    std::fflush(stdout);
    // No teardown: the provider's own cleanup is the fragile part, and the process ends here.
    std::_Exit(0);
}
