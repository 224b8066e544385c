// The QtWebEngine off-screen view against a page served on 127.0.0.1.
#include "LocalPageServer.h"

#include "platform/web/linux/QtWebEngine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include <unistd.h>

using namespace std::chrono_literals;
using platform::compositing::ImageRef;
using quillory::testing::LocalPageServer;
using quillory::testing::pixel;
using quillory::testing::runEventsFor;
using quillory::testing::runEventsUntil;
using quillory::testing::squarePage;

namespace {

// Every test gets a page server on a free port and a 1280 by 720 view. Both navigation handlers
// append to `reports`, so a test waits for its size to grow, reads the outcome from the entry, and
// can check the size again to see that no second report came. Server and view both need the Qt
// event loop, so nothing moves on unless a test runs it.
struct ViewFixture : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(server.listen());
        view = engine.makeOffscreenView(1280, 720);
        view->setNavigationHandlers([this] { reports.push_back(std::nullopt); },
                                    [this](const platform::Error& error) { reports.push_back(error); });
        view->orderFront();
    }

    std::string url(const std::string& path) const { return "http://" + server.base() + path; }

    // The outer optional tells "not called yet" from "called with a null image". A caller gets
    // null in both cases once the 5 seconds are over.
    ImageRef snapshot() {
        std::optional<ImageRef> result;
        view->takeSnapshot([&](ImageRef image) { result = std::move(image); });
        EXPECT_FALSE(result) << "the completion must come later, not inside the call";
        EXPECT_TRUE(runEventsUntil([&] { return result.has_value(); }, 5s));
        return result.value_or(nullptr);
    }

    // Members are destroyed in reverse order: the view goes before the engine that made it, and
    // the server outlives both.
    LocalPageServer server;
    platform::web::QtWebEngine engine;
    std::unique_ptr<platform::web::OffscreenWebView> view;
    std::vector<platform::OptionalError> reports;  // none: finished
};

// First in this program: the engine starts with the first view, and says what it says then, once.
TEST(WebEngine, StartsWithoutWritingItsSettingsToStandardError) {
    std::FILE* captured = std::tmpfile();
    ASSERT_NE(captured, nullptr);
    std::fflush(stderr);
    // Redirecting descriptor 2 itself also catches output that bypasses this program's `stderr`
    // stream, such as that of child processes inheriting it.
    const int saved = ::dup(2);
    ::dup2(::fileno(captured), 2);
    {
        // The inner scope destroys view, engine and server while the capture is still on, so what
        // they write on teardown is caught too.
        LocalPageServer server;
        ASSERT_TRUE(server.listen());
        server.setPage("/ink", squarePage(100, 50, 40, "rgb(255,0,0)"));
        platform::web::QtWebEngine engine;
        auto view = engine.makeOffscreenView(1280, 720);
        bool finished = false;
        // Either outcome ends the wait, as only the written text is judged.
        view->setNavigationHandlers([&] { finished = true; }, [&](const platform::Error&) { finished = true; });
        view->load("http://" + server.base() + "/ink", 60s);
        runEventsUntil([&] { return finished; }, 20s);
    }
    // Flushed before descriptor 2 is put back, or buffered text would miss the capture.
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::string written;
    // The duplicated descriptor shares its file offset with `captured`, so reading has to start
    // over from the beginning.
    std::rewind(captured);
    for (int c; (c = std::fgetc(captured)) != EOF;) written += char(c);
    std::fclose(captured);
    EXPECT_EQ(written.find("qt.webenginecontext"), std::string::npos) << written;
}

TEST_F(ViewFixture, TransparentPageGivesTransparentSnapshotWithTheDrawingKept) {
    server.setPage("/ink", squarePage(100, 50, 40, "rgb(255,0,0)"));
    view->load(url("/ink"), 60s);
    ASSERT_TRUE(runEventsUntil([&] { return !reports.empty(); }, 20s));
    ASSERT_FALSE(reports[0]) << reports[0]->localizedDescription;

    // The first frames after the load may not be painted yet.
    ImageRef image;
    // The square covers x 100 to 139 and y 50 to 89, so (120, 70) lies inside it and turns opaque
    // red once painted. Each try takes a new snapshot.
    ASSERT_TRUE(runEventsUntil([&] {
        image = snapshot();
        return image && pixel(*image, 120, 70) == 0xFFFF0000u;
    }, 10s));
    EXPECT_EQ(image->width(), 1280);
    EXPECT_EQ(image->height(), 720);
    EXPECT_EQ(pixel(*image, 0, 0), 0u);
    // Columns 99 and 140 are the first ones outside the square on either side (100 + 40 = 140).
    EXPECT_EQ(pixel(*image, 99, 70), 0u);
    EXPECT_EQ(pixel(*image, 140, 70), 0u);
    EXPECT_EQ(pixel(*image, 1279, 719), 0u);
    EXPECT_EQ(reports.size(), 1u);
}

TEST_F(ViewFixture, EmptyViewSnapshotsTransparent) {
    auto image = snapshot();
    ASSERT_TRUE(image);
    EXPECT_EQ(pixel(*image, 640, 360), 0u);
}

TEST_F(ViewFixture, RefusedConnectionFailsAndReloadFindsThePageOnceItIsUp) {
    // `close()` leaves the server's stored port alone, so `url()` still names the address that now
    // refuses, and listening on the same port later makes that address work.
    const auto port = server.port();
    server.close();
    view->load(url("/ink"), 60s);
    ASSERT_TRUE(runEventsUntil([&] { return !reports.empty(); }, 20s));
    ASSERT_TRUE(reports[0]);
    EXPECT_FALSE(reports[0]->localizedDescription.empty());

    ASSERT_TRUE(server.listen(port));
    server.setPage("/ink", squarePage(0, 0, 10, "blue"));
    view->reload();
    ASSERT_TRUE(runEventsUntil([&] { return reports.size() == 2; }, 20s));
    EXPECT_FALSE(reports[1]) << reports[1]->localizedDescription;
    // Just one request: the refused attempt never reached the server, and the reload asked for the
    // original path.
    EXPECT_EQ(server.requests, std::vector<std::string>{"/ink"});
}

TEST_F(ViewFixture, ReloadAfterALoadedPageAsksForItAgain) {
    server.setPage("/ink", squarePage(0, 0, 10, "blue"));
    view->load(url("/ink"), 60s);
    ASSERT_TRUE(runEventsUntil([&] { return reports.size() == 1; }, 20s));
    view->reload();
    ASSERT_TRUE(runEventsUntil([&] { return reports.size() == 2; }, 20s));
    EXPECT_FALSE(reports[1]);
    // Pages are sent with `no-store`, so the reload has to come back to the server.
    EXPECT_EQ(server.requests.size(), 2u);
}

TEST_F(ViewFixture, HttpErrorStatusStillCountsAsAFinishedNavigation) {
    // No page is set, so the server answers 404 with a short body.
    view->load(url("/missing"), 60s);
    ASSERT_TRUE(runEventsUntil([&] { return !reports.empty(); }, 20s));
    EXPECT_FALSE(reports[0]);
}

TEST_F(ViewFixture, RequestNotLoadedInTimeFailsOnce) {
    server.hang = true;
    view->load(url("/ink"), 400ms);
    ASSERT_TRUE(runEventsUntil([&] { return !reports.empty(); }, 10s));
    ASSERT_TRUE(reports[0]);
    EXPECT_EQ(reports[0]->localizedDescription, "The request timed out.");
    // Waits longer than the 400 ms limit, so that a late second report would show.
    runEventsFor(600ms);
    EXPECT_EQ(reports.size(), 1u);
}

TEST_F(ViewFixture, StoppedLoadIsReportedAsFailedOnce) {
    server.hang = true;
    view->load(url("/ink"), 60s);
    // Once the server has seen the request, the load is surely under way and unanswered when it is
    // stopped.
    ASSERT_TRUE(runEventsUntil([&] { return !server.requests.empty(); }, 10s));
    view->stopLoading();
    ASSERT_TRUE(runEventsUntil([&] { return !reports.empty(); }, 10s));
    EXPECT_TRUE(reports[0]);
    runEventsFor(300ms);
    EXPECT_EQ(reports.size(), 1u);
}

}  // namespace
