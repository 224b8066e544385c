// A meeting in Chromium sees what the application makes of "Quillory Camera": the webcam with the
// tablet's ink at its place. The real pipeline: a test webcam, the tablet stand-in serving ink of
// a known shape, the extension installed and started by the activation, and this process as the
// application; Chromium reaches the camera through the desktop portal and PipeWire.
#include "InstalledExtension.h"
#include "LocalPageServer.h"
#include "MeetingPage.h"
#include "VirtualCamera.h"

#include "platform/avcapture/linux/GstCaptureSystem.h"
#include "platform/avcapture/testing/TestCameras.h"
#include "platform/camio/Hardware.h"
#include "platform/dispatch/linux/QtMainQueue.h"
#include "tools/tablet/testing/StandIn.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

using namespace std::chrono_literals;
using quillory::test::CanvasFrame;
using quillory::testing::runEventsUntil;

namespace {

bool near(const CanvasFrame::Pixel& p, int r, int g, int b, int tolerance = 40) {
    return std::abs(p.r - r) <= tolerance && std::abs(p.g - g) <= tolerance && std::abs(p.b - b) <= tolerance;
}

std::string describe(const CanvasFrame::Pixel& p) {
    return std::to_string(p.r) + "," + std::to_string(p.g) + "," + std::to_string(p.b);
}

struct ChromiumInk : ::testing::Test {
    // Frames of the page, the application's events running in between, until `wanted` holds.
    bool watchUntil(const std::function<bool(const CanvasFrame&)>& wanted, std::chrono::milliseconds timeout) {
        return runEventsUntil([&] {
            auto frame = page.grab();
            return frame && frame->width == 1280 && frame->height == 720 && wanted(*frame);
        }, timeout);
    }

    quillory::testing::InstalledExtension installation{
        std::filesystem::path(std::getenv("QUILLORY_SANDBOX")) / "prefix", EXTENSION_EXECUTABLE};
    std::shared_ptr<platform::dispatch::QtMainQueue> main = std::make_shared<platform::dispatch::QtMainQueue>();
    // The test cameras' provider is registered before the capture system starts watching devices.
    std::shared_ptr<platform::avcapture::CaptureSystem> capture =
        (platform::avcapture::testing::setTestCameras({}), platform::avcapture::makeGstCaptureSystem());
    std::shared_ptr<platform::camio::Hardware> hardware = platform::camio::makeHardware();
    quillory::test::MeetingPage page;
};

}  // namespace

TEST_F(ChromiumInk, TheMeetingSeesTheWebcamWithTheInkAtItsPlace) {
    ASSERT_EQ(page.error(), "");
    std::printf("chromium answered %lld ms after its start\n", static_cast<long long>(page.startup().count()));
    platform::avcapture::testing::setTestCameras({{"Test Webcam", "test-webcam", {{1280, 720}}, false, "red"}});
    // Ink covering x 100–300, y 100–250 from the top left.
    tablet::testing::StandIn tablet({"--ink-shape", "100,100,200,150,#00ff00"});

    auto camera = installation.makeCamera(main, capture, hardware);
    camera->installExtension();
    // The camera list comes from discovery, off the main queue.
    ASSERT_TRUE(runEventsUntil([&] {
        return camera->install() != VirtualCamera::Install::unknown() && !camera->cameras().empty();
    }, 20s));
    ASSERT_EQ(camera->install(), VirtualCamera::Install::installed()) << camera->install().message();
    ASSERT_EQ(camera->cameraID(), "test-webcam") << "the meeting's own camera is never the webcam";

    const auto opened = page.openCamera("Quillory Camera");
    ASSERT_TRUE(opened.value("opened", false)) << "the page sees: " << opened.dump();

    camera->turnOn(tablet.address());
    ASSERT_TRUE(runEventsUntil([&] { return camera->running() || camera->error(); }, 20s));
    ASSERT_TRUE(camera->running()) << camera->error().value_or("");

    // Inside the ink, just left of it, and where the ink would be were the frame flipped or mirrored.
    CanvasFrame::Pixel ink{}, left{}, flipped{}, mirrored{};
    const bool composed = watchUntil([&](const CanvasFrame& frame) {
        ink = frame.at(200, 175), left = frame.at(95, 175), flipped = frame.at(200, 545), mirrored = frame.at(1080, 175);
        return near(ink, 0, 255, 0) && near(left, 255, 0, 0) && near(flipped, 255, 0, 0) && near(mirrored, 255, 0, 0);
    }, 30s);
    EXPECT_TRUE(composed) << "ink " << describe(ink) << "; left of it " << describe(left) << "; flipped "
                          << describe(flipped) << "; mirrored " << describe(mirrored);

    camera->turnOff();
    EXPECT_TRUE(watchUntil([](const CanvasFrame& frame) { return near(frame.at(4, 4), 20, 23, 28, 10); }, 10s))
        << "the placeholder is back in the meeting";
    page.closeCamera();
}
