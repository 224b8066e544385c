#pragma once

// A pen on the stand-in's draw page in Chromium, and the application's camera with the stand-in's
// ink page over a red test webcam, watched as a meeting application would: the whole path from
// the tablet's pen to "Quillory Camera", for the test and the benchmark. Lives on the thread that
// made it, which runs the Qt events.

#include "CameraClient.h"
#include "Chromium.h"
#include "InstalledExtension.h"
#include "LocalPageServer.h"
#include "VirtualCamera.h"

#include "platform/avcapture/linux/GstCaptureSystem.h"
#include "platform/avcapture/testing/TestCameras.h"
#include "platform/dispatch/linux/QtMainQueue.h"
#include "tools/tablet/testing/StandIn.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quillory::testing {

class PenToCamera {
public:
    explicit PenToCamera(const std::filesystem::path& folder)
        : folder_(folder),
          installation_(folder / "prefix", EXTENSION_EXECUTABLE),
          browser_((folder / "chromium-profile").string(), (folder / "chromium.log").string()) {}

    // Everything running: the camera on with the ink page, the draw page open. Empty, or what failed.
    std::string start() {
        using namespace std::chrono_literals;
        if (!browser_.waitUntilReady(60s)) return "chromium did not answer";
        draw_ = browser_.openPage("about:blank", 30s);
        browser_.call("Emulation.setDeviceMetricsOverride",
                      {{"width", 1280}, {"height", 720}, {"deviceScaleFactor", 1}, {"mobile", false}}, 10s, draw_);
        browser_.call("Page.navigate", {{"url", tablet_.address() + "draw"}}, 10s, draw_);
        if (!untilInPage("typeof drawPage === 'object' && document.readyState === 'complete'", 20s)) {
            return "the draw page did not load";
        }

        platform::avcapture::testing::setTestCameras({{"Test Webcam", "test-webcam", {{1280, 720}}, false, "red"}});
        camera_ = installation_.makeCamera(main_, capture_, hardware_,
                                           platform::app::makeUserDefaults(folder_ / "settings.ini"));
        camera_->installExtension();
        if (!runEventsUntil([&] { return camera_->install() == VirtualCamera::Install::installed(); }, 20s)) {
            return "the extension did not install: " + camera_->install().message();
        }
        auto found = camera_client::waitForCamera(*hardware_, 10s);
        if (!found) return "no Quillory Camera";
        watcher_ = std::make_unique<camera_client::Watcher>(hardware_, *found);
        if (watcher_->start() != 0) return "cannot watch the camera";
        camera_->turnOn(tablet_.address());
        if (!runEventsUntil([&] { return camera_->running() && camera_->inkConnected(); }, 30s)) {
            return "the camera did not come on: " + camera_->error().value_or("no ink");
        }
        if (!frameShows(640, 360, 255, 0, 0, 20s)) return "the camera shows no webcam";
        return {};
    }

    // A pen event on the draw page, at (x, y) in the page's 1280 x 720 coordinates.
    void pen(const std::string& type, double x, double y, double force) {
        using namespace std::chrono_literals;
        browser_.call("Input.dispatchMouseEvent",
                      {{"type", type},
                       {"x", x},
                       {"y", y},
                       {"button", "left"},
                       {"buttons", type == "mouseReleased" ? 0 : 1},
                       {"clickCount", 1},
                       {"pointerType", "pen"},
                       {"force", force}},
                      10s, draw_);
    }

    // Presses the draw page's button of that title.
    void press(const std::string& title) {
        using namespace std::chrono_literals;
        quillory::test::Chromium::Error error;
        browser_.evaluate(draw_,
                          "[...document.querySelectorAll('button')].find(b => b.title === " +
                              nlohmann::json(title).dump() + ").click()",
                          10s, error);
    }

    // Waits for a camera frame with that colour at (x, y); when it came, or nothing.
    std::optional<std::chrono::steady_clock::time_point> frameShows(int x, int y, int r, int g, int b,
                                                                    std::chrono::milliseconds timeout) {
        std::optional<std::chrono::steady_clock::time_point> when;
        runEventsUntil(
            [&] {
                auto sample = watcher_->next(std::chrono::milliseconds(2));
                if (!sample || !sample->imageBuffer()) return false;
                auto& frame = *sample->imageBuffer();
                frame.lockBaseAddress(platform::media::PixelBuffer::LockFlags::readOnly);
                const std::uint8_t* p = frame.baseAddress() + std::size_t(y) * frame.bytesPerRow() + 4 * std::size_t(x);
                const bool shows = std::abs(p[2] - r) <= 48 && std::abs(p[1] - g) <= 48 && std::abs(p[0] - b) <= 48;
                frame.unlockBaseAddress(platform::media::PixelBuffer::LockFlags::readOnly);
                if (shows) when = std::chrono::steady_clock::now();
                return shows;
            },
            timeout);
        return when;
    }

    void stop() {
        if (camera_) camera_->turnOff();
    }

private:
    bool untilInPage(const std::string& expression, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            quillory::test::Chromium::Error error;
            if (browser_.evaluate(draw_, expression, std::chrono::seconds(5), error) == true) return true;
            runEventsFor(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::filesystem::path folder_;
    InstalledExtension installation_;
    quillory::test::Chromium browser_;
    tablet::testing::StandIn tablet_{{}};
    std::shared_ptr<platform::dispatch::QtMainQueue> main_ = std::make_shared<platform::dispatch::QtMainQueue>();
    // The test cameras' provider is registered before the capture system starts watching devices.
    std::shared_ptr<platform::avcapture::CaptureSystem> capture_ =
        (platform::avcapture::testing::setTestCameras({}), platform::avcapture::makeGstCaptureSystem());
    std::shared_ptr<platform::camio::Hardware> hardware_ = platform::camio::makeHardware();
    std::shared_ptr<VirtualCamera> camera_;
    std::unique_ptr<camera_client::Watcher> watcher_;
    std::string draw_;
};

}  // namespace quillory::testing
