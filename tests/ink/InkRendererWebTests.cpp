// The ink renderer with the real web engine, the app's Qt main queue and a page served on 127.0.0.1.
#include "InkRenderer.h"
#include "LocalPageServer.h"

#include "platform/dispatch/linux/QtMainQueue.h"
#include "platform/web/linux/QtWebEngine.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using platform::compositing::ImageRef;
using quillory::testing::LocalPageServer;
using quillory::testing::pixel;
using quillory::testing::runEventsFor;
using quillory::testing::runEventsUntil;
using quillory::testing::squarePage;

namespace {

// The real engine's view, watched: what it was asked to load, and how many snapshots were asked of
// it while an earlier one was still outstanding. Completions can be held back to keep one in flight.
struct WatchedEngine : platform::web::WebEngine {
    // Passes every call on to the real view and notes loads and snapshots in the engine. It keeps
    // a plain reference to the engine, which must therefore outlive it.
    struct View : platform::web::OffscreenWebView {
        View(WatchedEngine& owner, std::unique_ptr<platform::web::OffscreenWebView> real)
            : owner(owner), real(std::move(real)) {}
        void setNavigationHandlers(Finished f, Failed e) override { real->setNavigationHandlers(std::move(f), std::move(e)); }
        void load(const std::string& url, std::chrono::milliseconds t) override {
            owner.loads.push_back(url);
            real->load(url, t);
        }
        void reload() override { real->reload(); }
        void stopLoading() override { real->stopLoading(); }
        void orderFront() override { real->orderFront(); }
        void orderOut() override { real->orderOut(); }
        void takeSnapshot(SnapshotCompletion completion) override {
            ++owner.requests;
            // Checked before this request is counted, so only a snapshot that is still unanswered
            // makes it an overlap.
            if (owner.outstanding > 0) ++owner.overlapping;
            ++owner.outstanding;
            real->takeSnapshot([this, completion = std::move(completion)](ImageRef image) {
                // The completion is copied into the closure, because a held delivery is stored in
                // a std::function, which needs a copyable callable. The count goes down only on
                // delivery, so a held snapshot still counts as outstanding.
                auto deliver = [this, completion, image] {
                    --owner.outstanding;
                    completion(image);
                };
                // Read when the picture arrives, not when it was asked for: a snapshot requested
                // before the flag was set can still be held.
                if (owner.holdSnapshots)
                    owner.held.push_back(deliver);
                else
                    deliver();
            });
        }
        WatchedEngine& owner;
        std::unique_ptr<platform::web::OffscreenWebView> real;
    };

    std::unique_ptr<platform::web::OffscreenWebView> makeOffscreenView(int width, int height) override {
        return std::make_unique<View>(*this, real.makeOffscreenView(width, height));
    }
    void release() {
        holdSnapshots = false;
        // The list is moved out first, so a delivery that leads to another held snapshot cannot
        // change the vector being walked.
        auto pending = std::move(held);
        for (auto& deliver : pending) deliver();
    }

    platform::web::QtWebEngine real;
    std::vector<std::string> loads;
    int requests = 0;
    int outstanding = 0;
    int overlapping = 0;
    bool holdSnapshots = false;
    std::vector<std::function<void()>> held;
};

struct InkFixture : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(server.listen()); }
    // Held deliveries point at the view, so they are run while the fixture still has its renderer.
    // The renderer is stopped first, so they reach one that ignores them. It is null if a test
    // ended before start().
    void TearDown() override {
        if (renderer) renderer->stop();
        engine.release();
    }

    void start(const std::string& address) {
        renderer = InkRenderer::make(main, engine, address, [this](bool connected) { reports.push_back(connected); });
    }

    std::shared_ptr<platform::dispatch::QtMainQueue> main = std::make_shared<platform::dispatch::QtMainQueue>();
    LocalPageServer server;
    // Declared before the renderer and so destroyed after it, as the views refer back to this
    // engine.
    WatchedEngine engine;
    std::shared_ptr<InkRenderer> renderer;
    std::vector<bool> reports;
};

TEST_F(InkFixture, AddressWithoutSchemeLoadsOverHttpAndTheInkSitsWhereItIsDrawn) {
    server.setPage("/ink", squarePage(200, 100, 50, "rgb(0,255,0)"));
    start("  " + server.base() + "/ink \n");
    ASSERT_TRUE(runEventsUntil([&] { return !reports.empty(); }, 20s));
    EXPECT_EQ(reports, std::vector<bool>{true});
    EXPECT_EQ(engine.loads, std::vector<std::string>{"http://" + server.base() + "/ink"});
    // One entry shows that the page was fetched once.
    EXPECT_EQ(server.requests, std::vector<std::string>{"/ink"});

    ImageRef ink;
    ASSERT_TRUE(runEventsUntil([&] {
        ink = renderer->latest();
        // Snapshots may come before the page has painted, so this waits for the middle of the
        // square to be opaque green. The square covers x 200 to 249 and y 100 to 149; the points
        // checked below lie just outside it and must be fully transparent.
        return ink && pixel(*ink, 225, 125) == 0xFF00FF00u;
    }, 10s));
    EXPECT_EQ(pixel(*ink, 199, 125), 0u);
    EXPECT_EQ(pixel(*ink, 250, 125), 0u);
    EXPECT_EQ(pixel(*ink, 225, 99), 0u);
    EXPECT_EQ(pixel(*ink, 640, 600), 0u);
    EXPECT_EQ(engine.overlapping, 0);
}

TEST_F(InkFixture, InvalidAddressLoadsNothingReportsNothingWhileSnapshotsStillCome) {
    start("exa mple:" + std::to_string(server.port()) + "/ink");
    ASSERT_TRUE(runEventsUntil([&] { return renderer->latest() != nullptr; }, 5s));
    runEventsFor(1s);
    EXPECT_TRUE(engine.loads.empty());
    EXPECT_TRUE(server.requests.empty());
    EXPECT_TRUE(reports.empty());
    const auto ink = renderer->latest();
    EXPECT_EQ(pixel(*ink, 640, 360), 0u);
    // The bounds are wide because real timers drift and the wait for the first picture adds
    // requests of its own.
    EXPECT_GE(engine.requests, 10);  // about twenty a second
    EXPECT_LE(engine.requests, 30);
}

TEST_F(InkFixture, PageThatComesUpLateIsFoundByTheReload) {
    // The port is kept so that the server can return on it later: the renderer goes on trying the
    // address it was given.
    const auto port = server.port();
    server.close();
    start(server.base() + "/ink");
    ASSERT_TRUE(runEventsUntil([&] { return !reports.empty(); }, 20s));
    EXPECT_EQ(reports, std::vector<bool>{false});

    ASSERT_TRUE(server.listen(port));
    server.setPage("/ink", squarePage(0, 0, 20, "red"));
    // More than one failure may be reported before the server is back, so only the last report has
    // to be true.
    ASSERT_TRUE(runEventsUntil([&] { return reports.size() >= 2 && reports.back(); }, 15s));
    // Attempts made while the server was closed never reached it, so only the successful reload is
    // listed.
    EXPECT_EQ(server.requests, std::vector<std::string>{"/ink"});
}

TEST_F(InkFixture, FiringsWhileASnapshotIsInFlightRequestNoOther) {
    server.setPage("/ink", squarePage(0, 0, 20, "red"));
    engine.holdSnapshots = true;
    start(server.base() + "/ink");
    runEventsFor(600ms);  // twelve firings
    EXPECT_EQ(engine.requests, 1);
    engine.release();
    runEventsFor(300ms);
    // The held request plus at least two more: 300 ms has room for about six firings, which leaves
    // slack for a slow machine.
    EXPECT_GE(engine.requests, 3);
    EXPECT_EQ(engine.overlapping, 0);
}

TEST_F(InkFixture, StoppedRendererHasNoPictureAndIgnoresTheCancelledLoad) {
    server.hang = true;
    start(server.base() + "/ink");
    // Both are needed before stopping: a picture for stop() to drop and a load in progress for it
    // to cancel.
    ASSERT_TRUE(runEventsUntil([&] { return renderer->latest() && !server.requests.empty(); }, 10s));
    engine.holdSnapshots = true;
    runEventsFor(100ms);  // one snapshot held in flight

    renderer->stop();
    EXPECT_EQ(renderer->latest(), nullptr);
    // Delivers the held picture to a renderer that has already stopped; it must not become the
    // latest one.
    engine.release();
    const int requestsAtStop = engine.requests;
    runEventsFor(3500ms);  // past the reload a reported failure would have armed
    EXPECT_EQ(renderer->latest(), nullptr);
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(server.requests.size(), 1u);
    EXPECT_EQ(engine.requests, requestsAtStop);
}

}  // namespace
