// The ink renderer's logic against a fake view on a manual main queue: exact timing, and the late
// events that a real engine produces only by chance.
#include "InkRenderer.h"

#include "platform/dispatch/testing/ManualQueue.h"
#include "platform/web/testing/FakeWebView.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using platform::compositing::Image;
using platform::compositing::ImageRef;

namespace {

// Drives the renderer through a fake web engine and a queue whose clock moves only when a test
// advances it, so its timers can be checked to the millisecond. Making a renderer also makes a
// view; a test then plays the page on that view, ending navigations and answering snapshots, and
// advances the queue to let the renderer act. What came of it is read from the view's counters,
// from latest() and from the collected connection reports. The address rule needs none of this and
// is checked on its own, through a static function.
ImageRef picture(std::uint8_t value) {
    // One row of 2 pixels at 4 bytes each takes the 8 bytes given, all set to the same value.
    return Image::make(2, 1, 8, std::vector<std::uint8_t>(8, value));
}

TEST(InkPageAddress, FollowsTheAddressRule) {
    const struct {
        const char* address;
        std::optional<std::string> page;
    } cases[] = {
        {"192.168.1.20:8765/x", "http://192.168.1.20:8765/x"},
        {"  192.168.1.20:8765/x \n", "http://192.168.1.20:8765/x"},
        {"\n\thttp://192.168.1.20:8765/abc\r\n", "http://192.168.1.20:8765/abc"},
        {"https://ipad.local:8765/k", "https://ipad.local:8765/k"},
        {"x-ink://somewhere", "x-ink://somewhere"},
        {"ipad.local:8765/a://b", "ipad.local:8765/a://b"},  // "://" anywhere: used unchanged
        {"exa mple.com:8765/x", std::nullopt},
        {"[::1:8765/x", std::nullopt},
        {"host:99999/x", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(InkRenderer::pageAddress(c.address), c.page) << c.address;
}

struct RendererFixture : ::testing::Test {
    std::shared_ptr<InkRenderer> make(const std::string& address) {
        auto renderer = InkRenderer::make(main, engine, address, [this](bool connected) { reports.push_back(connected); });
        // Making the renderer creates its view at once, so the newest view is the one that belongs
        // to it.
        view = engine.views.back();
        return renderer;
    }

    std::shared_ptr<platform::dispatch::testing::ManualQueue> main =
        std::make_shared<platform::dispatch::testing::ManualQueue>();
    platform::web::testing::FakeWebEngine engine;
    // Shared with the fake engine's list, so it can still be read after the renderer and its view
    // are gone.
    std::shared_ptr<platform::web::testing::FakeViewState> view;
    std::vector<bool> reports;
};

TEST_F(RendererFixture, LoadsThePageInAFrontedViewOfTheCameraSize) {
    auto renderer = make(" 10.0.0.2:8765/ink ");
    EXPECT_EQ(view->loads, std::vector<std::string>{"http://10.0.0.2:8765/ink"});
    EXPECT_EQ(view->width, 1280);
    EXPECT_EQ(view->height, 720);
    EXPECT_TRUE(view->front);
    EXPECT_EQ(renderer->latest(), nullptr);
}

TEST_F(RendererFixture, InvalidAddressLoadsNothingReportsNothingAndStillSnapshots) {
    auto renderer = make("exa mple:8765/x");
    // Ten seconds hold 200 firings of 50 ms, yet one request is counted below, because the first
    // snapshot has not been answered.
    main->advance(10s);
    EXPECT_TRUE(view->loads.empty());
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(view->snapshotRequests, 1);
    view->completeSnapshot(picture(0));
    main->advance(50ms);
    EXPECT_EQ(view->snapshotRequests, 2);
    EXPECT_NE(renderer->latest(), nullptr);
}

TEST_F(RendererFixture, AtMostOneSnapshotInFlight) {
    auto renderer = make("10.0.0.2:8765/ink");
    main->advance(49ms);
    EXPECT_EQ(view->snapshotRequests, 0);
    main->advance(1ms);
    EXPECT_EQ(view->snapshotRequests, 1);
    main->advance(2s);  // forty firings, all skipped
    EXPECT_EQ(view->snapshotRequests, 1);

    const auto first = picture(1);
    view->completeSnapshot(first);
    EXPECT_EQ(renderer->latest(), first);
    main->advance(50ms);
    EXPECT_EQ(view->snapshotRequests, 2);

    view->completeSnapshot(nullptr);  // a failed snapshot keeps the previous picture
    EXPECT_EQ(renderer->latest(), first);
    main->advance(50ms);
    EXPECT_EQ(view->snapshotRequests, 3);
}

TEST_F(RendererFixture, SnapshotsComeTwentyASecondAtMost) {
    auto renderer = make("10.0.0.2:8765/ink");
    for (int i = 0; i < 40; ++i) {
        main->advance(50ms);
        // Answers whatever is outstanding, so each of the 40 rounds starts with nothing in flight
        // and its one firing can make one request: 40 in 2 seconds.
        while (view->completeSnapshot(picture(std::uint8_t(i)))) {}
    }
    EXPECT_EQ(view->snapshotRequests, 40);
}

TEST_F(RendererFixture, EveryFailureReportsNotConnectedAndReloadsThreeSecondsLater) {
    auto renderer = make("10.0.0.2:8765/ink");
    view->failNavigation();
    EXPECT_EQ(reports, std::vector<bool>{false});
    // The reload is due 3000 ms after the failure: at 2999 ms there must be none, and one more
    // millisecond brings it.
    main->advance(2999ms);
    EXPECT_EQ(view->reloads, 0);
    main->advance(1ms);
    EXPECT_EQ(view->reloads, 1);

    view->failNavigation();
    main->advance(3s);
    EXPECT_EQ(view->reloads, 2);

    view->finishNavigation();
    main->advance(30s);
    // A second failure in a row is reported again, so the list holds one entry for each navigation
    // that ended.
    EXPECT_EQ(reports, (std::vector<bool>{false, false, true}));
    EXPECT_EQ(view->reloads, 2);  // a page that loaded is never reloaded
    EXPECT_EQ(view->loads.size(), 1u);
}

TEST_F(RendererFixture, StopDropsThePictureAndStaysQuiet) {
    auto renderer = make("10.0.0.2:8765/ink");
    main->advance(50ms);
    view->completeSnapshot(picture(1));
    main->advance(50ms);             // a second snapshot is in flight
    view->failNavigation();          // and a reload is pending
    ASSERT_EQ(reports.size(), 1u);

    renderer->stop();
    EXPECT_EQ(renderer->latest(), nullptr);
    EXPECT_EQ(view->stops, 1);
    EXPECT_FALSE(view->front);

    view->completeSnapshot(picture(2));  // the snapshot that was in flight
    view->failNavigation();              // the load that stop() cancelled
    view->finishNavigation();
    main->advance(10s);
    EXPECT_EQ(renderer->latest(), nullptr);
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_EQ(view->reloads, 0);
    // The two requests were made at 50 ms and 100 ms; ten more seconds after stop() add none.
    EXPECT_EQ(view->snapshotRequests, 2);
}

TEST_F(RendererFixture, LateEventsAfterTheRendererIsGoneDoNothing) {
    auto renderer = make("10.0.0.2:8765/ink");
    main->advance(50ms);
    view->failNavigation();
    renderer.reset();
    // A snapshot is unanswered and a reload is pending here, so neither may hold a strong
    // reference to the renderer.
    EXPECT_TRUE(view->destroyed);
    main->advance(10s);
    EXPECT_EQ(view->reloads, 0);
}

}  // namespace
