#include "platform/avcapture/testing/TestCameras.h"

#include <gst/gst.h>

#include <mutex>

namespace platform::avcapture::testing {

namespace {

// The provider's list: GStreamer makes providers itself, so the fixture state lives here.
std::mutex camerasMutex;
std::vector<TestCamera> cameras;

std::string capsOf(const TestCamera& c) {
    std::string caps;
    if (c.mjpeg && !c.sizes.empty())
        return "image/jpeg,width=" + std::to_string(c.sizes[0].width) + ",height=" + std::to_string(c.sizes[0].height) +
               ",framerate=30/1";
    for (const auto& s : c.sizes)
        caps += (caps.empty() ? "" : "; ") + std::string("video/x-raw,format=YUY2,width=") + std::to_string(s.width) +
                ",height=" + std::to_string(s.height) + ",framerate=30/1";
    return caps;
}

std::string elementOf(const TestCamera& c) {
    if (c.held) return "v4l2src device=/dev/quillory-camera-held-elsewhere";
    std::string source = "videotestsrc is-live=true pattern=" + c.pattern;
    if (c.mjpeg)
        return source + " ! video/x-raw,width=" + std::to_string(c.sizes[0].width) +
               ",height=" + std::to_string(c.sizes[0].height) + ",framerate=30/1 ! jpegenc";
    return source + " ! capsfilter caps=\"" + capsOf(c) + "\"";
}

}  // namespace

}  // namespace platform::avcapture::testing

extern "C" {

struct QuilloryTestCamera {
    GstDevice parent;
    gchar* description;
};
struct QuilloryTestCameraClass {
    GstDeviceClass parent_class;
};
G_DEFINE_TYPE(QuilloryTestCamera, quillory_test_camera, GST_TYPE_DEVICE)

static GstElement* quillory_test_camera_create_element(GstDevice* device, const gchar* name) {
    auto* self = reinterpret_cast<QuilloryTestCamera*>(device);
    GstElement* bin = gst_parse_bin_from_description(self->description, TRUE, nullptr);
    if (bin && name) gst_element_set_name(bin, name);
    return bin;
}
static void quillory_test_camera_finalize(GObject* object) {
    g_free(reinterpret_cast<QuilloryTestCamera*>(object)->description);
    G_OBJECT_CLASS(quillory_test_camera_parent_class)->finalize(object);
}
static void quillory_test_camera_class_init(QuilloryTestCameraClass* klass) {
    GST_DEVICE_CLASS(klass)->create_element = quillory_test_camera_create_element;
    G_OBJECT_CLASS(klass)->finalize = quillory_test_camera_finalize;
}
static void quillory_test_camera_init(QuilloryTestCamera*) {}

struct QuilloryTestCameraProvider {
    GstDeviceProvider parent;
};
struct QuilloryTestCameraProviderClass {
    GstDeviceProviderClass parent_class;
};
G_DEFINE_TYPE(QuilloryTestCameraProvider, quillory_test_camera_provider, GST_TYPE_DEVICE_PROVIDER)

static GList* quillory_test_camera_provider_probe(GstDeviceProvider*) {
    using namespace platform::avcapture::testing;
    std::lock_guard lock(camerasMutex);
    GList* devices = nullptr;
    for (const auto& c : cameras) {
        GstCaps* caps = gst_caps_from_string(capsOf(c).c_str());
        GstStructure* props = gst_structure_new("properties", "device.path", G_TYPE_STRING, c.uniqueID.c_str(),
                                                "device.api", G_TYPE_STRING, "quillory-test", nullptr);
        auto* device = reinterpret_cast<QuilloryTestCamera*>(
            g_object_new(quillory_test_camera_get_type(), "display-name", c.name.c_str(), "device-class",
                         "Video/Source", "caps", caps, "properties", props, nullptr));
        device->description = g_strdup(elementOf(c).c_str());
        gst_caps_unref(caps);
        gst_structure_free(props);
        devices = g_list_append(devices, gst_object_ref_sink(device));
    }
    return devices;
}
static void quillory_test_camera_provider_class_init(QuilloryTestCameraProviderClass* klass) {
    GST_DEVICE_PROVIDER_CLASS(klass)->probe = quillory_test_camera_provider_probe;
    gst_device_provider_class_set_static_metadata(GST_DEVICE_PROVIDER_CLASS(klass), "Quillory test cameras",
                                                  "Source/Video", "videotestsrc cameras for tests", "Quillory");
}
static void quillory_test_camera_provider_init(QuilloryTestCameraProvider*) {}

}  // extern "C"

namespace platform::avcapture::testing {

void setTestCameras(std::vector<TestCamera> list) {
    static std::once_flag registered;
    std::call_once(registered, [] {
        gst_init(nullptr, nullptr);
        gst_device_provider_register(nullptr, "quillorytestcameras", GST_RANK_PRIMARY,
                                     quillory_test_camera_provider_get_type());
    });
    std::lock_guard lock(camerasMutex);
    cameras = std::move(list);
}

}  // namespace platform::avcapture::testing
