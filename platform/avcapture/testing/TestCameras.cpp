/*
 * Presents a settable list of fake cameras to GStreamer as a device provider. setTestCameras
 * stores the list and makes each started provider swap its devices for new ones. Probing or
 * starting a provider turns the entries into GstDevice objects, each carrying a launch description
 * that is parsed into a bin when an element is asked of it. The list and the started providers
 * share camerasMutex, which the provider callbacks take themselves and the REQUIRES helpers expect
 * to be held.
 */
#include "platform/avcapture/testing/TestCameras.h"
#include "platform/base/Mutex.h"

#include <gst/gst.h>

namespace platform::avcapture::testing {

namespace {

// The provider's list: GStreamer makes providers itself, so the fixture state lives here.
Mutex camerasMutex;
std::vector<TestCamera> cameras GUARDED_BY(camerasMutex);
// Providers that were started (by a device monitor): they hear of every change.
std::vector<GstDeviceProvider*> started GUARDED_BY(camerasMutex);

// An MJPEG camera offers its first size alone; otherwise each size becomes one YUY2 structure.
// Sizes 1280x720 and 640x480 give two structures joined by "; ", the separator of caps strings.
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
    // Tested first, so a held camera ignores its pattern, format and frame count.
    if (c.held) return "v4l2src device=/dev/quillory-camera-held-elsewhere";
    std::string source = "videotestsrc is-live=true pattern=" + c.pattern;
    // At 30 frames a second, 60 here ends the stream after about two seconds; with 0 the property
    // is left out and the source runs on.
    if (c.stopsAfterFrames > 0) source += " num-buffers=" + std::to_string(c.stopsAfterFrames);
    // videotestsrc makes raw video, so the size is fixed ahead of jpegenc.
    if (c.mjpeg)
        return source + " ! video/x-raw,width=" + std::to_string(c.sizes[0].width) +
               ",height=" + std::to_string(c.sizes[0].height) + ",framerate=30/1 ! jpegenc";
    // The quotes keep the parser from splitting caps that contain spaces and semicolons.
    return source + " ! capsfilter caps=\"" + capsOf(c) + "\"";
}

}  // namespace

}  // namespace platform::avcapture::testing

extern "C" {

// GObject casts rely on the parent being the first member. The instance owns description.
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
    // TRUE exposes the unlinked source pad as a ghost pad, so the bin links like a single source
    // element.
    GstElement* bin = gst_parse_bin_from_description(self->description, TRUE, nullptr);
    if (bin && name) gst_element_set_name(bin, name);
    return bin;
}
static void quillory_test_camera_finalize(GObject* object) {
    g_free(reinterpret_cast<QuilloryTestCamera*>(object)->description);
    // Chaining up lets the parent classes release what they hold.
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

static GList* quillory_test_camera_devices() REQUIRES(platform::avcapture::testing::camerasMutex) {
    using namespace platform::avcapture::testing;
    GList* devices = nullptr;
    for (const auto& c : cameras) {
        GstCaps* caps = gst_caps_from_string(capsOf(c).c_str());
        GstStructure* props = gst_structure_new("properties", "device.path", G_TYPE_STRING, c.uniqueID.c_str(),
                                                "device.api", G_TYPE_STRING, "quillory-test", nullptr);
        auto* device = reinterpret_cast<QuilloryTestCamera*>(
            g_object_new(quillory_test_camera_get_type(), "display-name", c.name.c_str(), "device-class",
                         "Video/Source", "caps", caps, "properties", props, nullptr));
        // Not a GObject property, so it is set by hand once the object exists.
        device->description = g_strdup(elementOf(c).c_str());
        gst_caps_unref(caps);
        gst_structure_free(props);
        // A new GstObject has a floating reference; sinking it makes the list own one reference
        // per device.
        devices = g_list_append(devices, gst_object_ref_sink(device));
    }
    return devices;
}
static GList* quillory_test_camera_provider_probe(GstDeviceProvider*) {
    platform::MutexLock lock(platform::avcapture::testing::camerasMutex);
    return quillory_test_camera_devices();
}
// Started, it keeps its list and announces each camera that comes or goes, as a monitoring provider does.
static void quillory_test_camera_provider_add(GstDeviceProvider* provider)
    REQUIRES(platform::avcapture::testing::camerasMutex) {
    GList* now = quillory_test_camera_devices();
    for (GList* d = now; d; d = d->next) gst_device_provider_device_add(provider, GST_DEVICE(d->data));
    g_list_free(now);  // the provider took the references
}
static void quillory_test_camera_provider_replace(GstDeviceProvider* provider)
    REQUIRES(platform::avcapture::testing::camerasMutex) {
    // The returned list holds its own references, so devices stay valid while they are removed.
    // Unchanged cameras are replaced too: going from A, B to A, C announces A and B removed, then
    // A and C added.
    GList* old = gst_device_provider_get_devices(provider);
    for (GList* d = old; d; d = d->next) gst_device_provider_device_remove(provider, GST_DEVICE(d->data));
    g_list_free_full(old, gst_object_unref);
    quillory_test_camera_provider_add(provider);
}
static gboolean quillory_test_camera_provider_start(GstDeviceProvider* provider) {
    using namespace platform::avcapture::testing;
    // One lock covers joining the started list and announcing the cameras, so a concurrent
    // setTestCameras comes wholly before or after.
    platform::MutexLock lock(camerasMutex);
    started.push_back(provider);
    quillory_test_camera_provider_add(provider);
    return TRUE;
}
static void quillory_test_camera_provider_stop(GstDeviceProvider* provider) {
    using namespace platform::avcapture::testing;
    platform::MutexLock lock(camerasMutex);
    // The list holds plain pointers without references, so a stopped provider must leave it.
    std::erase(started, provider);
}
static void quillory_test_camera_provider_class_init(QuilloryTestCameraProviderClass* klass) {
    GST_DEVICE_PROVIDER_CLASS(klass)->probe = quillory_test_camera_provider_probe;
    GST_DEVICE_PROVIDER_CLASS(klass)->start = quillory_test_camera_provider_start;
    GST_DEVICE_PROVIDER_CLASS(klass)->stop = quillory_test_camera_provider_stop;
    // Device monitors match their class filters against "Source/Video".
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
    platform::MutexLock lock(camerasMutex);
    cameras = std::move(list);
    // Runs with the lock still held, because the replace helper reads the list without locking and
    // the mutex is not recursive.
    for (GstDeviceProvider* provider : started) quillory_test_camera_provider_replace(provider);
}

}  // namespace platform::avcapture::testing
