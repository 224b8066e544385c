// The app's webcam discovery with the real camera extension running and its camera published on
// PipeWire: GStreamer's own device monitor lists "Quillory Camera"; the capture system lists it too,
// again and again in one process (GStreamer's PipeWire device provider, used in-process, corrupts
// the heap now and then and hangs next to a running pipewiresrc), and can open it; the app's camera
// list leaves it out and keeps the test webcam.
#include "Support.h"
#include "VirtualCamera.h"

#include "platform/avcapture/CaptureSession.h"
#include "platform/avcapture/linux/GstCaptureSystem.h"
#include "platform/avcapture/testing/TestCameras.h"
#include "platform/camio/testing/FakeHardware.h"
#include "platform/dispatch/testing/ManualQueue.h"
#include "platform/media/HostClock.h"
#include "platform/sysext/testing/FakeExtensionManager.h"
#include "platform/web/testing/FakeWebView.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

using namespace std::chrono_literals;
using namespace platform::avcapture;
using quillory::test::ChildProcess;

namespace {

constexpr const char* quilloryCamera = "Quillory Camera";

struct MemoryDefaults : platform::app::UserDefaults {
    std::optional<std::string> stringForKey(const std::string& key) override {
        auto v = values.find(key);
        return v == values.end() ? std::nullopt : std::optional(v->second);
    }
    bool boolForKey(const std::string&) override { return false; }
    void setString(const std::string& key, const std::optional<std::string>& value) override {
        if (value)
            values[key] = *value;
        else
            values.erase(key);
    }
    std::map<std::string, std::string> values;
};

using Listing = std::vector<std::pair<std::string, std::string>>;  // name, unique ID

Listing listing(const std::vector<CaptureDeviceRef>& devices) {
    Listing out;
    for (const auto& d : devices) out.emplace_back(d->localizedName(), d->uniqueID());
    return out;
}

bool lists(const Listing& found, const std::string& name) {
    return std::any_of(found.begin(), found.end(), [&](const auto& d) { return d.first == name; });
}

struct FrameCounter : SampleBufferDelegate {
    std::mutex mutex;
    std::condition_variable changed;
    int frames = 0;
    int width = 0, height = 0;
    void captureOutput(CaptureVideoDataOutput&, const SampleBufferRef& sample) override {
        std::lock_guard lock(mutex);
        if (const ImageBuffer* image = sample->imageBuffer()) {
            width = image->width;
            height = image->height;
        }
        ++frames;
        changed.notify_all();
    }
    bool waitFor(int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return frames >= n; });
    }
    int seen() {
        std::lock_guard lock(mutex);
        return frames;
    }
};

class DiscoveryNextToTheExtension : public ::testing::Test {
protected:
    void SetUp() override {
        const auto names = quillory::test::videoSourceNames(quilloryCamera, 10s);
        ASSERT_TRUE(std::find(names.begin(), names.end(), quilloryCamera) != names.end())
            << "GstDeviceMonitor does not list the camera as a Video/Source: " << ::testing::PrintToString(names);
        pipewireNames = names;
    }
    void TearDown() override { platform::avcapture::testing::setTestCameras({}); }

    ChildProcess extension{{EXTENSION_PATH}};
    // The provider of test cameras registers before anything looks for providers.
    std::shared_ptr<CaptureSystem> system =
        (platform::avcapture::testing::setTestCameras({{"Desk Camera", "test:desk"}, {"OBS Virtual Camera", "test:obs"}}),
         makeGstCaptureSystem());
    std::vector<std::string> pipewireNames;
};

}  // namespace

// In the order discovered: PipeWire's sources as GstDeviceMonitor lists them (its provider ranks
// first), then the test provider's; the same names and IDs every time.
TEST_F(DiscoveryNextToTheExtension, ListsTheSameCamerasInOrderEveryTime) {
    const Listing first = listing(system->discoverVideoDevices());
    Listing expected;
    for (const auto& name : pipewireNames) {
        auto found = std::find_if(first.begin(), first.end(), [&](const auto& d) { return d.first == name; });
        ASSERT_NE(found, first.end()) << name;
        expected.push_back(*found);
    }
    expected.emplace_back("Desk Camera", "test:desk");
    expected.emplace_back("OBS Virtual Camera", "test:obs");
    EXPECT_EQ(first, expected);
    for (const auto& [name, id] : first) EXPECT_FALSE(id.empty()) << name;
    for (int round = 0; round < 50; ++round) ASSERT_EQ(listing(system->discoverVideoDevices()), first) << "round " << round;
}

TEST_F(DiscoveryNextToTheExtension, TheCameraListLeavesOutQuilloryCameraAndOtherVirtualOnes) {
    auto main = std::make_shared<platform::dispatch::testing::ManualQueue>();
    auto camera = VirtualCamera::make(
        main, {std::make_shared<MemoryDefaults>(), system, std::make_shared<platform::camio::testing::FakeHardware>(),
               platform::media::systemHostClock(), std::make_shared<platform::sysext::testing::FakeExtensionManager>(),
               std::make_shared<platform::web::testing::FakeWebEngine>()});
    EXPECT_EQ(listing(camera->cameras()), (Listing{{"Desk Camera", "test:desk"}}));
    EXPECT_EQ(camera->cameraID(), "test:desk");
}

// The PipeWire camera opens through pipewiresrc, and discovery goes on while it streams in this
// process (where GStreamer's provider would hang).
TEST_F(DiscoveryNextToTheExtension, APipeWireCameraStreamsWhileDiscoveryGoesOn) {
    CaptureDeviceRef device;
    for (auto& d : system->discoverVideoDevices())
        if (d->localizedName() == quilloryCamera) device = d;
    ASSERT_NE(device, nullptr);
    auto made = system->makeDeviceInput(device);
    ASSERT_TRUE(std::holds_alternative<CaptureInputRef>(made));
    auto session = system->makeSession();
    auto counter = std::make_shared<FrameCounter>();
    auto output = std::make_shared<CaptureVideoDataOutput>();
    output->setVideoSettings(CaptureVideoDataOutput::pixelFormat32BGRA);
    output->setSampleBufferDelegate(counter, platform::dispatch::makeSerialQueue("test.camera",
                                                                                  platform::dispatch::Priority::userInteractive));
    session->beginConfiguration();
    session->setSessionPreset(SessionPreset::preset1280x720);
    ASSERT_TRUE(session->canAddInput(std::get<CaptureInputRef>(made)));
    session->addInput(std::get<CaptureInputRef>(made));
    session->addOutput(output);
    session->commitConfiguration();
    session->startRunning();
    ASSERT_TRUE(session->isRunning());
    ASSERT_TRUE(counter->waitFor(2));
    for (int round = 0; round < 10; ++round) ASSERT_TRUE(lists(listing(system->discoverVideoDevices()), quilloryCamera));
    const int before = counter->seen();
    EXPECT_TRUE(counter->waitFor(before + 5)) << "frames stopped";
    session->stopRunning();
    std::lock_guard lock(counter->mutex);
    EXPECT_EQ(counter->width, 1280);
    EXPECT_EQ(counter->height, 720);
}
