// The portal backend on a real headless Wayland desktop: sway, xdg-desktop-portal and its wlroots
// backend, PipeWire (isolated.sh --sway). Known content: background #2060a0, a #ffd000 window at
// (200, 100) sized 400 × 300 on the 1920 × 1080 output HEADLESS-1.
#include "Capture.h"
#include "CaptureSources.h"
#include "X11TestSupport.h"
#include "platform/app/linux/QtApp.h"
#include "platform/dispatch/testing/ManualQueue.h"
#include "platform/graphics/Graphics.h"
#include "platform/screencapture/portal/PortalService.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

using namespace std::chrono_literals;
namespace sc = platform::screencapture;
namespace portal = sc::portal;
using platform::dispatch::testing::ManualQueue;
using x11test::at;
using x11test::eventually;
using x11test::looksLike;

namespace {

const std::string ownID = "com.norvash.pellux.mac";
constexpr std::uint32_t background = 0x2060a0, marker = 0xffd000;
const Source::Kind chooser = Source::Kind::askTheDesktop();
const Source::Kind granted = Source::Kind::lastGrant();

std::filesystem::path sandboxFile(const char* name) { return std::filesystem::path(std::getenv("QUILLORY_SANDBOX")) / name; }

// How often the desktop's dialog (the portal's chooser) ran.
int dialogs() {
    std::ifstream log(sandboxFile("chooser.log"));
    int lines = 0;
    for (std::string line; std::getline(log, line);) ++lines;
    return lines;
}

// A file whose presence the fixture watches; gone again with this object.
struct Flag {
    explicit Flag(const char* name) : path(sandboxFile(name)) { std::ofstream{path}; }
    ~Flag() { std::filesystem::remove(path); }
    std::filesystem::path path;
};

// One app start: its settings file, the portal service made from it, and a Capture on it.
struct App {
    std::shared_ptr<ManualQueue> main = std::make_shared<ManualQueue>("main");
    std::filesystem::path settings = sandboxFile("config/com.norvash.pellux.mac.conf");
    std::shared_ptr<platform::app::Settings> stored = platform::app::makeSettings(settings);
    std::shared_ptr<sc::Service> service = portal::makePortalService({main, stored});
    std::shared_ptr<Capture> capture = Capture::make(main, service, ownID);
    std::mutex mutex;
    std::vector<std::vector<std::uint8_t>> frames;
    std::vector<std::optional<std::string>> stops;
    std::atomic<bool> linkOpen{true};  // what canSend answers
    std::atomic<int> refusals{0};

    App() {
        capture->canSend = [this] {
            if (!linkOpen) ++refusals;
            return linkOpen.load();
        };
        capture->onFrame = [this](std::vector<std::uint8_t> bytes) {
            std::lock_guard lock(mutex);
            frames.push_back(std::move(bytes));
        };
        capture->onStop = [this](std::optional<std::string> message) { stops.push_back(std::move(message)); };
    }
    ~App() { stop(); }

    void stop() {
        bool stopped = false;
        capture->stop([&] { stopped = true; });
        main->runUntil([&] { return stopped; }, 10000ms);
    }
    platform::OptionalError start(Source::Kind kind) {
        std::optional<platform::OptionalError> result;
        capture->start(kind, [&](platform::OptionalError e) { result = std::move(e); });
        EXPECT_TRUE(main->runUntil([&] { return result.has_value(); }, 30000ms));
        return result.value_or(platform::Error{"test", 0, "start did not complete"});
    }
    std::vector<Source> sources() {
        std::optional<std::vector<Source>> result;
        listSources(service, ownID, [&](std::vector<Source> s, platform::OptionalError e) {
            EXPECT_FALSE(e) << e->localizedDescription;
            result = std::move(s);
        }, main);
        EXPECT_TRUE(main->runUntil([&] { return result.has_value(); }, 10000ms));
        return result.value_or(std::vector<Source>{});
    }
    std::size_t frameCount() {
        std::lock_guard lock(mutex);
        return frames.size();
    }
    std::optional<platform::graphics::DecodedImage> frame(std::size_t count) {
        if (!eventually([&] { return frameCount() >= count; }, 20s)) return std::nullopt;
        std::lock_guard lock(mutex);
        return platform::graphics::decodeJPEG(frames[count - 1]);
    }
    std::optional<std::string> storedToken() { return stored->screenCastRestoreToken(); }
};

std::vector<std::string> titles(const std::vector<Source>& sources) {
    std::vector<std::string> result;
    for (const auto& s : sources) result.push_back(s.title);
    return result;
}

// The known content, where the 1920 × 1080 output lands in a 1280 × 720 picture.
void expectDesktop(const platform::graphics::DecodedImage& image) {
    ASSERT_EQ(image.width, 1280);
    ASSERT_EQ(image.height, 720);
    EXPECT_TRUE(looksLike(at(image, 1000, 500), background));
    EXPECT_TRUE(looksLike(at(image, 20, 700), background));
    EXPECT_TRUE(looksLike(at(image, 266, 166), marker));   // the window's middle, (400, 250)
    EXPECT_TRUE(looksLike(at(image, 390, 230), marker));   // near its lower right corner, (585, 345)
    EXPECT_TRUE(looksLike(at(image, 410, 240), background));  // just beyond it, (615, 360)
}

}  // namespace

TEST(PortalCapture, TheDialogGrantsTheMonitorWhosePicturesShowItAndTheGrantIsListedAndKept) {
    App app;
    EXPECT_EQ(titles(app.sources()), (std::vector<std::string>{"Select a window or screen\u2026"}));
    const int before = dialogs();
    ASSERT_FALSE(app.start(chooser));
    EXPECT_EQ(dialogs(), before + 1);
    auto image = app.frame(2);
    ASSERT_TRUE(image);
    expectDesktop(*image);

    // A still screen delivers nothing new; once it changes again, pictures follow.
    {
        Flag still("still");
        const auto settled = app.frameCount();
        std::this_thread::sleep_for(300ms);  // what was on its way when the screen stopped
        const auto atRest = app.frameCount();
        EXPECT_LE(atRest - settled, 8u);
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(app.frameCount(), atRest);
    }
    const auto resumed = app.frameCount();
    EXPECT_TRUE(app.frame(resumed + 3));

    EXPECT_EQ(titles(app.sources()),
              (std::vector<std::string>{"Last shared window or screen \u2013 1920 \u00d7 1080", "Select a window or screen\u2026"}));
    EXPECT_EQ(app.sources().at(0).kind, granted);
    app.main->runUntilIdle();
    EXPECT_TRUE(app.storedToken());
}

TEST(PortalCapture, APictureRefusedOnAStillScreenStillReachesATabletThatConnectsLater) {
    App app;
    ASSERT_FALSE(app.start(chooser));
    ASSERT_TRUE(app.frame(1));
    app.linkOpen = false;  // no tablet yet, while the screen still changes
    ASSERT_TRUE(eventually([&] { return app.refusals >= 10; }, 20s));
    {
        Flag still("still");
        std::this_thread::sleep_for(500ms);  // the last changes reach the refused picture
        const auto before = app.frameCount();
        app.linkOpen = true;
        // The desktop sends nothing more for a still screen; the refused picture goes out all the same.
        auto image = app.frame(before + 1);
        ASSERT_TRUE(image);
        expectDesktop(*image);
    }
}

TEST(PortalCapture, TheGrantIsRestoredWithoutTheDialogAlsoAfterTheAppStartsAgain) {
    {
        App first;
        ASSERT_FALSE(first.start(chooser));
        ASSERT_TRUE(first.frame(1));
        first.stop();
        const int before = dialogs();
        ASSERT_FALSE(first.start(granted));
        ASSERT_TRUE(first.frame(first.frameCount() + 1));
        EXPECT_EQ(dialogs(), before);
        first.main->runUntilIdle();
    }
    App second;  // a new process would read the same settings
    ASSERT_TRUE(second.storedToken());
    EXPECT_EQ(titles(second.sources()).at(0), "Last shared window or screen");
    const int before = dialogs();
    ASSERT_FALSE(second.start(granted));
    auto image = second.frame(1);
    ASSERT_TRUE(image);
    expectDesktop(*image);
    EXPECT_EQ(dialogs(), before);
}

TEST(PortalCapture, AStaleRestoreTokenFallsBackToTheDialog) {
    {
        App before;
        before.stored->setScreenCastRestoreToken("6b1c0f9e-3d2a-4c7b-9e8f-1a2b3c4d5e6f");
    }
    App app;
    const int before = dialogs();
    const auto error = app.start(granted);
    ASSERT_FALSE(error) << error->localizedDescription;
    ASSERT_TRUE(app.frame(1));
    EXPECT_EQ(dialogs(), before + 1);
    app.main->runUntilIdle();
    EXPECT_NE(app.storedToken(), "6b1c0f9e-3d2a-4c7b-9e8f-1a2b3c4d5e6f");
}

TEST(PortalCapture, ARefusedDialogIsAClearErrorAndNothingIsShared) {
    App app;
    Flag refuse("refuse");
    const auto error = app.start(chooser);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription, "Screen sharing wasn't allowed: the desktop's dialog was refused or closed.");
    std::optional<bool> streaming;
    app.capture->queue()->async([&] { streaming = app.capture->stream() != nullptr; });
    ASSERT_TRUE(eventually([&] { return streaming.has_value(); }));
    EXPECT_FALSE(*streaming);
}

TEST(PortalCapture, AStopWhileTheDialogIsOpenEndsTheStreamAtOnce) {
    App app;
    auto stream = app.service->makeStream(sc::ContentFilter::chosenByDesktop(
                                              {sc::DesktopChoice::Case::askTheDesktop, "", {}, 1920, 1080}),
                                          {}, {});
    std::atomic<bool> started{false}, stopped{false};
    {
        Flag hold("hold");
        const int before = dialogs();
        stream->startCapture([&](platform::OptionalError) { started = true; });
        ASSERT_TRUE(eventually([&] { return dialogs() == before + 1; }, 10s));
        stream->stopCapture([&](platform::OptionalError) { stopped = true; });
        // The user has not answered: the stop does not wait for them.
        EXPECT_TRUE(eventually([&] { return stopped.load(); }, 10s));
    }
    stream.reset();
}

TEST(PortalCapture, AMonitorThatChangesSizeIsFollowedAndFittedIntoTheSamePictures) {
    App app;
    ASSERT_FALSE(app.start(chooser));
    ASSERT_TRUE(app.frame(1));
    ASSERT_EQ(std::system("swaymsg -q output HEADLESS-1 resolution 1440x1080"), 0);
    // 1440 × 1080 fitted into 1280 × 720: 960 × 720 in the middle, black bars on both sides.
    const auto fitted = [](const platform::graphics::DecodedImage& image) {
        return image.width == 1280 && image.height == 720 && looksLike(at(image, 60, 360), 0x000000) &&
               looksLike(at(image, 1220, 360), 0x000000) && looksLike(at(image, 800, 600), background) &&
               looksLike(at(image, 160 + 266, 166), marker);  // the window's middle, (400, 250)
    };
    bool followed = false;
    const auto first = app.frameCount();
    for (std::size_t n = first + 1; !followed && n < first + 100; ++n) {
        auto image = app.frame(n);
        if (!image) break;
        followed = fitted(*image);
    }
    std::system("swaymsg -q output HEADLESS-1 resolution 1920x1080");
    EXPECT_TRUE(followed);
    EXPECT_TRUE(app.stops.empty());
}

// Last: it takes the desktop's sharing away from the rest of this program. The backend going away
// ends its stream as a user's "stop sharing" in the desktop's indicator does.
TEST(PortalCapture, TheDesktopEndingTheShareStopsItWithANotice) {
    App app;
    ASSERT_FALSE(app.start(chooser));
    ASSERT_TRUE(app.frame(1));
    ASSERT_EQ(::kill(std::stoi(std::getenv("QUILLORY_PORTAL_WLR_PID")), SIGTERM), 0);
    EXPECT_TRUE(app.main->runUntil([&] { return !app.stops.empty(); }, 20000ms));
    ASSERT_EQ(app.stops.size(), 1u);
    EXPECT_EQ(app.stops[0], "The desktop stopped the screen sharing.");
    std::optional<bool> streaming;
    app.capture->queue()->async([&] { streaming = app.capture->stream() != nullptr; });
    ASSERT_TRUE(eventually([&] { return streaming.has_value(); }));
    EXPECT_FALSE(*streaming);
}

// Run on its own (screencapture_portal_pipewire_tests): it takes PipeWire away from the desktop.
TEST(PortalCapturePipeWire, PipeWireGoingAwayStopsTheShareWithANotice) {
    App app;
    ASSERT_FALSE(app.start(chooser));
    ASSERT_TRUE(app.frame(1));
    ASSERT_EQ(::kill(std::stoi(std::getenv("QUILLORY_PIPEWIRE_PID")), SIGTERM), 0);
    EXPECT_TRUE(app.main->runUntil([&] { return !app.stops.empty(); }, 20000ms));
    ASSERT_EQ(app.stops.size(), 1u);
    EXPECT_EQ(app.stops[0], "The screen sharing stopped: the connection to PipeWire was lost.");
}
