// The app's webcam discovery with the real camera extension running and its camera published on
// PipeWire: GStreamer's own device monitor lists "Quillory Camera"; the capture system lists it too,
// again and again in one process (GStreamer's PipeWire device provider, used in-process, corrupts
// the heap now and then and hangs next to a running pipewiresrc), and can open it; the app's camera
// list leaves it out and keeps the test webcam. And the camera list as the app follows it: a
// PipeWire camera that comes and goes while the app runs, and a main queue that keeps turning
// while a hung helper holds discovery up.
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
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using namespace platform::avcapture;
using platform::ChildProcess;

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
        if (const auto& image = sample->imageBuffer()) {
            width = image->width();
            height = image->height();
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

VirtualCamera::Platform platformWith(std::shared_ptr<CaptureSystem> system,
                                     std::shared_ptr<platform::camio::Hardware> hardware =
                                         std::make_shared<platform::camio::testing::FakeHardware>()) {
    return {std::make_shared<MemoryDefaults>(), std::move(system), std::move(hardware), platform::media::systemHostClock(),
            std::make_shared<platform::sysext::testing::FakeExtensionManager>(),
            std::make_shared<platform::web::testing::FakeWebEngine>()};
}

// Runs the manual main queue until `done` holds; false after `timeout`.
bool runUntil(platform::dispatch::testing::ManualQueue& main, const std::function<bool()>& done,
              std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        main.runUntilIdle();
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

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
    auto camera = VirtualCamera::make(main, platformWith(system));
    EXPECT_TRUE(runUntil(*main, [&] { return !camera->cameras().empty(); }, 20s));
    EXPECT_EQ(listing(camera->cameras()), (Listing{{"Desk Camera", "test:desk"}}));
    EXPECT_EQ(camera->cameraID(), "test:desk");
}

// PipeWire's video sources are not all cameras: a portal's screen cast (xdg-desktop-portal-wlr's
// node, as it publishes it) and another program's stream are sources without the camera role, and
// this system's own camera is left out by name. Only the webcam is offered.
TEST_F(DiscoveryNextToTheExtension, OnlyCamerasAreOfferedNeverScreenCastsOrOtherStreams) {
    const struct {
        const char* what;
        std::string properties;
        std::string name;  // as GstDeviceMonitor shows it
    } sources[] = {
        {"a screen cast", "media.class=(string)Video/Source,node.name=(string)xdg-desktop-portal-wlr",
         "gst-launch-1.0"},  // named after its program, as the portal's is
        {"another program's stream",
         "media.class=(string)Video/Source,node.name=(string)recorder-output,node.description=(string)Recorder",
         "Recorder"},
        {"a webcam",
         "media.class=(string)Video/Source,media.role=(string)Camera,node.name=(string)desk-webcam,"
         "node.description=(string)Webcam",
         "Webcam"},
    };
    std::vector<std::unique_ptr<ChildProcess>> nodes;
    for (const auto& source : sources) {
        nodes.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{"gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "!",
                                     "video/x-raw,format=YUY2,width=640,height=480,framerate=30/1", "!", "pipewiresink",
                                     "mode=provide", "stream-properties=props," + source.properties}));
        const auto names = quillory::test::videoSourceNames(source.name, 10s);
        ASSERT_TRUE(std::find(names.begin(), names.end(), source.name) != names.end())
            << source.what << " is not a PipeWire video source: " << ::testing::PrintToString(names);
    }
    auto main = std::make_shared<platform::dispatch::testing::ManualQueue>();
    auto camera = VirtualCamera::make(main, platformWith(system));
    ASSERT_TRUE(runUntil(
        *main, [&] { return lists(listing(camera->cameras()), "Webcam"); }, 20s))
        << "the webcam is not offered: " << ::testing::PrintToString(listing(camera->cameras()));
    std::vector<std::string> names;
    for (const auto& device : camera->cameras()) names.push_back(device->localizedName());
    EXPECT_EQ(names, (std::vector<std::string>{"Webcam", "Desk Camera"}));
    EXPECT_EQ(camera->cameraID(), "desk-webcam");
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

namespace {

// A main queue that turns on a thread of its own, with a timer on it every 20 ms that notes how
// late it fired.
class TickingMain {
public:
    TickingMain() { tick(queue->now() + period); }
    ~TickingMain() {
        ticking = false;
        queue->sync([] {});
    }
    platform::dispatch::Duration worstLateness() {
        return queue->syncResult([&] { return worst; });
    }
    template <typename F>
    auto on(F&& f) {
        return queue->syncResult(std::forward<F>(f));
    }
    // Asks `done` on the queue until it holds; false after `timeout`.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!on(done)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    std::shared_ptr<platform::dispatch::Queue> queue =
        platform::dispatch::makeSerialQueue("main", platform::dispatch::Priority::userInteractive);

private:
    static constexpr auto period = 20ms;
    void tick(platform::dispatch::TimePoint due) {
        queue->at(due, [this, due] {
            worst = std::max(worst, queue->now() - due);
            if (ticking) tick(due + period);
        });
    }
    std::atomic<bool> ticking{true};
    platform::dispatch::Duration worst{};
};

class FollowingWebcams : public ::testing::Test {
protected:
    void TearDown() override { platform::avcapture::testing::setTestCameras({}); }
};

}  // namespace

// A helper that hangs holds discovery up for its whole timeout, on the capture system's own
// thread: the main queue keeps turning through start-up and "Turn on", and once the helper is
// given up the in-process webcam is listed and the camera turns on.
TEST_F(FollowingWebcams, TheMainQueueKeepsTurningWhileAHungHelperHoldsDiscoveryUp) {
    const auto hung = std::filesystem::path(std::getenv("QUILLORY_SANDBOX") ? std::getenv("QUILLORY_SANDBOX") : "/tmp") /
                      "hung-pipewire-cameras";
    const auto runs = hung.string() + ".runs";
    std::filesystem::remove(runs);
    std::ofstream(hung) << "#!/bin/sh\necho \"run $*\" >> '" << runs << "'\nexec sleep 600\n";
    std::filesystem::permissions(hung, std::filesystem::perms::owner_all);
    platform::avcapture::testing::setTestCameras({{"Desk Camera", "test:desk"}});
    auto hardware = std::make_shared<platform::camio::testing::FakeHardware>();
    const auto device = hardware->addDevice(std::string(quilloryCamera));
    hardware->addStream(device, 4);
    hardware->addStream(device, 4);

    TickingMain main;
    std::shared_ptr<VirtualCamera> camera;
    const auto started = std::chrono::steady_clock::now();
    main.on([&] {
        camera = VirtualCamera::make(main.queue, platformWith(makeGstCaptureSystem(hung.string()), hardware));
        camera->turnOn("10.0.0.2:8765/ink");
        return true;
    });
    ASSERT_TRUE(main.waitFor([&] { return camera->running() || camera->error(); }, 60s));
    const auto settled = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(main.on([&] { return camera->running(); })) << main.on([&] { return camera->error().value_or(""); });
    EXPECT_EQ(main.on([&] { return listing(camera->cameras()); }), (Listing{{"Desk Camera", "test:desk"}}));
    const auto worst = main.worstLateness();
    std::printf("discovery with a hung helper: camera on after %lld ms; main-queue timer at most %lld ms late\n",
                (long long)std::chrono::duration_cast<std::chrono::milliseconds>(settled).count(),
                (long long)std::chrono::duration_cast<std::chrono::milliseconds>(worst).count());
    // The helper alone hangs for 3 s (three times, before): far more than any scheduling delay.
    EXPECT_LT(worst, 1500ms) << "the main queue stalled";
    // A helper that hung is not asked again at once; the watcher is started once beside it.
    std::vector<std::string> lines;
    std::ifstream log(runs);
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"run ", "run --watch"}));
    main.on([&] {
        camera->turnOff();
        camera.reset();
        return true;
    });
}

// A PipeWire camera that appears while the app runs is listed and can be chosen; when it goes,
// the list drops it and shows the first webcam meanwhile, and when it comes back it is the choice
// again (unplugged for a moment, it is not forgotten).
TEST_F(FollowingWebcams, APipeWireCameraThatComesAndGoesIsFollowed) {
    platform::avcapture::testing::setTestCameras({{"Desk Camera", "test:desk"}});
    auto main = std::make_shared<platform::dispatch::testing::ManualQueue>();
    auto camera = VirtualCamera::make(main, platformWith(makeGstCaptureSystem()));
    ASSERT_TRUE(runUntil(*main, [&] { return !camera->cameras().empty(); }, 20s));
    EXPECT_EQ(listing(camera->cameras()), (Listing{{"Desk Camera", "test:desk"}}));

    auto plugIn = [] {
        return std::make_unique<ChildProcess>(std::vector<std::string>{
            "gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "!",
            "video/x-raw,format=YUY2,width=640,height=480,framerate=30/1", "!", "pipewiresink", "mode=provide",
            "stream-properties=props,media.class=(string)Video/Source,media.role=(string)Camera,"
            "node.name=(string)hotplug-camera,node.description=(string)Hotplug"});
    };
    auto node = plugIn();
    auto listed = [&] { return lists(listing(camera->cameras()), "Hotplug"); };
    ASSERT_TRUE(runUntil(*main, listed, 20s)) << "the new camera is not listed";
    std::string id;
    for (const auto& d : camera->cameras())
        if (d->localizedName() == "Hotplug") id = d->uniqueID();
    camera->setCameraID(id);
    EXPECT_TRUE(lists(listing(camera->cameras()), "Desk Camera"));

    node.reset();
    ASSERT_TRUE(runUntil(*main, [&] { return !listed(); }, 20s)) << "the camera that went is still listed";
    EXPECT_EQ(listing(camera->cameras()), (Listing{{"Desk Camera", "test:desk"}}));
    EXPECT_EQ(camera->cameraID(), "test:desk");

    node = plugIn();
    ASSERT_TRUE(runUntil(*main, listed, 20s)) << "the camera that came back is not listed";
    EXPECT_EQ(camera->cameraID(), id) << "the choice is forgotten";
}
