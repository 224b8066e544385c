// The ink camera end to end, with real processes: a test webcam, the extension installed in an
// installation folder and started by the activation, the tablet stand-in serving ink of a known
// shape, and this process as both the application (the controller with every real backend) and the
// meeting application that watches "Quillory Camera".
#include "CameraClient.h"
#include "InstalledExtension.h"
#include "LocalPageServer.h"
#include "VirtualCamera.h"

#include "platform/avcapture/linux/GstCaptureSystem.h"
#include "platform/avcapture/testing/TestCameras.h"
#include "platform/dispatch/linux/QtMainQueue.h"
#include "tools/tablet/testing/StandIn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using quillory::testing::runEventsFor;
using quillory::testing::runEventsUntil;

namespace {

struct Pixel {
    int b, g, r, a;
};

Pixel pixelAt(platform::media::PixelBuffer& buffer, int x, int y) {
    buffer.lockBaseAddress(platform::media::PixelBuffer::LockFlags::readOnly);
    const std::uint8_t* p = buffer.baseAddress() + std::size_t(y) * buffer.bytesPerRow() + 4 * std::size_t(x);
    Pixel pixel{p[0], p[1], p[2], p[3]};
    buffer.unlockBaseAddress(platform::media::PixelBuffer::LockFlags::readOnly);
    return pixel;
}

bool near(const Pixel& p, int r, int g, int b, int tolerance = 40) {
    return std::abs(p.r - r) <= tolerance && std::abs(p.g - g) <= tolerance && std::abs(p.b - b) <= tolerance;
}

struct EndToEnd : ::testing::Test {
    std::shared_ptr<VirtualCamera> makeCamera() { return installation.makeCamera(main, capture, hardware); }

    // The extension installed by the activation and running, and the camera on with the red test
    // webcam and the ink page at `address`; none (and a failure) when that does not come about.
    std::shared_ptr<VirtualCamera> installedAndOn(const std::string& address) {
        platform::avcapture::testing::setTestCameras({{"Test Webcam", "test-webcam", {{1280, 720}}, false, "red"}});
        auto camera = makeCamera();
        camera->installExtension();
        // The record is written once the activation is done (the device may show up before that).
        const bool running = runEventsUntil([&] {
            const pid_t pid = installation.extensionPid();
            return pid > 0 && ::kill(pid, 0) == 0 && camera->install() == VirtualCamera::Install::installed() &&
                   !camera->cameras().empty();
        }, 20s);
        EXPECT_TRUE(running) << "the activation did not start the extension";
        if (!running) return nullptr;
        camera->turnOn(address);
        runEventsUntil([&] { return camera->running() || camera->error(); }, 20s);
        EXPECT_TRUE(camera->running()) << camera->error().value_or("");
        return camera->running() ? camera : nullptr;
    }

    // Frames of the camera's output until `wanted` holds for one.
    bool watchUntil(camera_client::Watcher& watcher, const std::function<bool(platform::media::PixelBuffer&)>& wanted,
                    std::chrono::milliseconds timeout) {
        return runEventsUntil([&] {
            auto sample = watcher.next(5ms);
            return sample && sample->imageBuffer() && wanted(*sample->imageBuffer());
        }, timeout);
    }

    quillory::testing::InstalledExtension installation{fs::path(std::getenv("QUILLORY_SANDBOX")) / "prefix",
                                                       EXTENSION_EXECUTABLE};
    std::shared_ptr<platform::dispatch::QtMainQueue> main = std::make_shared<platform::dispatch::QtMainQueue>();
    // The test cameras' provider is registered before the capture system starts watching devices.
    std::shared_ptr<platform::avcapture::CaptureSystem> capture =
        (platform::avcapture::testing::setTestCameras({}), platform::avcapture::makeGstCaptureSystem());
    std::shared_ptr<platform::camio::Hardware> hardware = platform::camio::makeHardware();
};

TEST_F(EndToEnd, TheMeetingSeesTheWebcamWithTheInkOnTopAndThePlaceholderWhenOff) {
    platform::avcapture::testing::setTestCameras({{"Test Webcam", "test-webcam", {{1280, 720}}, false, "red"}});
    tablet::testing::StandIn tablet({"--ink-shape", "100,100,200,150,#00ff00"});

    auto camera = makeCamera();
    ASSERT_EQ(camera->install(), VirtualCamera::Install::unknown()) << "the extension is not running yet";
    // The list comes from discovery, off the main queue.
    ASSERT_TRUE(runEventsUntil([&] { return !camera->cameras().empty(); }, 20s));
    ASSERT_EQ(camera->cameras().size(), 1u);
    EXPECT_EQ(camera->cameraID(), "test-webcam");
    camera->installExtension();
    ASSERT_TRUE(runEventsUntil([&] { return camera->install() != VirtualCamera::Install::unknown(); }, 20s));
    ASSERT_EQ(camera->install(), VirtualCamera::Install::installed()) << camera->install().message();

    auto found = camera_client::waitForCamera(*hardware, 10s);
    ASSERT_TRUE(found) << "the activation started the extension";
    camera_client::Watcher watcher(hardware, *found);
    ASSERT_EQ(watcher.start(), 0);
    auto placeholder = [](platform::media::PixelBuffer& frame) {
        return near(pixelAt(frame, 10, 10), 20, 23, 28, 12) && near(pixelAt(frame, 200, 175), 20, 23, 28, 12);
    };
    ASSERT_TRUE(watchUntil(watcher, placeholder, 10s)) << "the placeholder while off";

    camera->turnOn(tablet.address());
    ASSERT_TRUE(runEventsUntil([&] { return camera->running() || camera->error(); }, 20s));
    ASSERT_TRUE(camera->running()) << camera->error().value_or("");
    ASSERT_TRUE(runEventsUntil([&] { return camera->inkConnected(); }, 20s));

    Pixel ink{}, webcam{}, edge{};
    const bool composed = watchUntil(watcher, [&](platform::media::PixelBuffer& frame) {
        ink = pixelAt(frame, 200, 175);     // inside the shape
        webcam = pixelAt(frame, 900, 500);  // outside it
        edge = pixelAt(frame, 95, 175);     // just left of it
        return near(ink, 0, 255, 0) && near(webcam, 255, 0, 0) && near(edge, 255, 0, 0);
    }, 20s);
    EXPECT_TRUE(composed) << "ink " << ink.r << "," << ink.g << "," << ink.b << "; webcam " << webcam.r << ","
                          << webcam.g << "," << webcam.b << "; edge " << edge.r << "," << edge.g << "," << edge.b;

    camera->turnOff();
    EXPECT_FALSE(camera->running());
    EXPECT_FALSE(camera->inkConnected());
    EXPECT_TRUE(watchUntil(watcher, placeholder, 10s)) << "the placeholder is back";
}

// The extension dies while the camera is on: the camera section says so, and once the activation
// has started it again the meeting app gets the webcam again, not the placeholder.
TEST_F(EndToEnd, TheCameraFeedsTheExtensionAgainOnceItIsBack) {
    auto camera = installedAndOn("127.0.0.1:9/ink");  // no ink: the webcam alone
    ASSERT_TRUE(camera);
    const pid_t extension = installation.extensionPid();
    ::kill(extension, SIGKILL);
    ASSERT_TRUE(runEventsUntil([&] { return camera->error() == VirtualCamera::extensionGoneText; }, 20s))
        << camera->error().value_or("no message");
    EXPECT_TRUE(camera->running());

    camera->installExtension();
    ASSERT_TRUE(runEventsUntil([&] { return !camera->error(); }, 20s)) << "the sink is fed again";
    auto found = camera_client::waitForCamera(*hardware, 10s);
    ASSERT_TRUE(found);
    camera_client::Watcher watcher(hardware, *found);
    ASSERT_EQ(watcher.start(), 0);
    EXPECT_TRUE(watchUntil(watcher, [](platform::media::PixelBuffer& frame) { return near(pixelAt(frame, 900, 500), 255, 0, 0); },
                           20s))
        << "the webcam's frames reach the extension that came back";
    camera->turnOff();
}

// "Turn off" lets go of the renderer: its page is gone and asks the tablet for nothing more.
TEST_F(EndToEnd, AfterTurnOffThePageAsksForNothingMore) {
    quillory::testing::LocalPageServer tablet;
    ASSERT_TRUE(tablet.listen());
    tablet.setPage("/ink", "<!doctype html><script>setInterval(() => fetch('poll').catch(() => {}), 50);</script>");
    tablet.setPage("/poll", "{}");
    auto polls = [&] { return std::count(tablet.requests.begin(), tablet.requests.end(), "/poll"); };
    auto camera = installedAndOn(tablet.base() + "/ink");
    ASSERT_TRUE(camera);
    ASSERT_TRUE(runEventsUntil([&] { return polls() >= 5; }, 20s)) << "the page polls while on";

    std::weak_ptr<InkRenderer> renderer = camera->ink();
    camera->turnOff();
    EXPECT_TRUE(renderer.expired()) << "something still holds the renderer";
    const auto atOff = polls();
    runEventsFor(1s);  // a live page would ask about twenty times
    EXPECT_LE(polls(), atOff + 1) << "the page kept polling after Turn off";
}

}  // namespace
