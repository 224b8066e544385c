// The stand-in's pages as a tablet's browser shows them: pictures pushed as the app sends them,
// pen strokes whose width follows the pressure reaching the ink page while they are drawn, the
// page filling a tablet's screen. Real Chromium, driven over the DevTools protocol; the pictures
// come over the app's own link.
#include "Chromium.h"
#include "Sender.h"

#include "platform/dispatch/testing/ManualQueue.h"
#include "platform/net/linux/BeastConnection.h"
#include "tools/tablet/testing/StandIn.h"
#include "tools/tablet/testing/TestPictures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

using namespace std::chrono_literals;
using quillory::test::Chromium;
using tablet::testing::StandIn;

namespace {

std::string sandboxPath(const std::string& name) {
    const char* sandbox = std::getenv("QUILLORY_SANDBOX");
    return std::string(sandbox ? sandbox : "/tmp") + "/" + name;
}

// The page's script has run once `expression` holds; false after the time.
bool waitInPage(Chromium& browser, const std::string& session, const std::string& expression,
                std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        Chromium::Error error;
        if (browser.evaluate(session, expression, 5s, error) == true) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

struct Pixel {
    int r, g, b;
};

bool near(Pixel p, int r, int g, int b, int tolerance = 24) {
    return std::abs(p.r - r) <= tolerance && std::abs(p.g - g) <= tolerance && std::abs(p.b - b) <= tolerance;
}

std::string describe(Pixel p) { return std::to_string(p.r) + "," + std::to_string(p.g) + "," + std::to_string(p.b); }

class DrawPages : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        browser = new Chromium(sandboxPath("chromium-profile"), sandboxPath("chromium.log"));
        if (!browser->waitUntilReady(60s)) startError = "chromium did not answer within 60 s";
    }
    static void TearDownTestSuite() {
        delete browser;
        browser = nullptr;
    }

protected:
    void SetUp() override { ASSERT_EQ(startError, ""); }

    // Opens one of the stand-in's pages in a window of the given size and waits for its script.
    std::string open(const std::string& page, int width, int height, bool mobile = true) {
        const auto session = browser->openPage("about:blank", 30s);
        EXPECT_FALSE(session.empty());
        browser->call("Emulation.setDeviceMetricsOverride",
                      {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", mobile}}, 10s,
                      session);
        browser->call("Page.navigate", {{"url", standIn.address() + page}}, 10s, session);
        EXPECT_TRUE(
            waitInPage(*browser, session, "typeof drawInk === 'function' && document.readyState === 'complete'", 20s));
        front_ = session;
        return session;
    }

    nlohmann::json run(const std::string& session, const std::string& expression) {
        Chromium::Error error;
        auto value = browser->evaluate(session, expression, 10s, error);
        EXPECT_EQ(error.message, "") << expression;
        return value;
    }

    // The colour at (x, y) of one of the page's canvases, in its 1280 x 720 coordinates.
    Pixel canvasPixel(const std::string& session, const std::string& canvas, int x, int y) {
        const auto rgba =
            run(session, "Array.from(document.getElementById('" + canvas + "').getContext('2d').getImageData(" +
                             std::to_string(x) + "," + std::to_string(y) + ",1,1).data)");
        if (!rgba.is_array() || rgba.size() != 4) return {-1, -1, -1};
        return {rgba[0].get<int>(), rgba[1].get<int>(), rgba[2].get<int>()};
    }

    // A pen on the page: pressed at the first point, moved through the rest, each with its force.
    struct PenPoint {
        double x, y, force;
    };
    void pen(const std::string& session, const std::string& type, PenPoint at) {
        toFront(session);
        browser->call("Input.dispatchMouseEvent",
                      {{"type", type},
                       {"x", at.x},
                       {"y", at.y},
                       {"button", "left"},
                       {"buttons", type == "mouseReleased" ? 0 : 1},
                       {"clickCount", 1},
                       {"pointerType", "pen"},
                       {"force", at.force}},
                      10s, session);
    }

    // Input goes to the page in front; one behind would take it only when next drawn.
    void toFront(const std::string& session) {
        if (session == front_) return;
        browser->call("Page.bringToFront", nlohmann::json::object(), 10s, session);
        front_ = session;
    }

    void touch(const std::string& session, const std::string& type, nlohmann::json points) {
        toFront(session);
        browser->call("Input.dispatchTouchEvent", {{"type", type}, {"touchPoints", std::move(points)}}, 10s, session);
    }

    // Pictures over the app's own link to the stand-in, as the app sends them.
    void sendPictures(const std::vector<std::vector<std::uint8_t>>& pictures) {
        auto main = std::make_shared<platform::dispatch::testing::ManualQueue>();
        auto sender = Sender::make(main, platform::net::makeBeastConnectionFactory());
        sender->start(standIn.address(), "Desk");
        const auto before = standIn.events("picture").size();
        std::size_t next = 0;
        main->runUntil(
            [&] {
                if (next < pictures.size() && sender->canSend() && standIn.events("picture").size() == before + next) {
                    sender->sendFrame(pictures[next++]);
                }
                return standIn.events("picture").size() == before + pictures.size();
            },
            10s);
        sender->stop();
        main->runUntil([] { return false; }, 100ms);
    }

    std::string front_;
    static inline Chromium* browser = nullptr;
    static inline std::string startError;
    StandIn standIn{{}};
};

TEST_F(DrawPages, PushedPicturesReachEveryOpenPageNewestLast) {
    const auto draw = open("draw", 1280, 720, false);
    const auto viewer = open("viewer", 1280, 720, false);
    // A picture of another shape sits in the middle, undistorted: a 4:3 one leaves bands at the sides.
    sendPictures(
        {tablet::testing::makeSolidJpeg(640, 360, 200, 30, 30), tablet::testing::makeSolidJpeg(960, 720, 30, 200, 30)});
    for (const auto& session : {draw, viewer}) {
        // A page behind another is not drawn, so its paint is not counted: the pixels are what count.
        EXPECT_TRUE(waitInPage(*browser, session, "drawPage.received >= 1", 10s));
        Pixel middle{}, band{};
        const bool shown = [&] {
            for (int i = 0; i < 100; ++i) {
                middle = canvasPixel(session, "picture", 640, 360), band = canvasPixel(session, "picture", 100, 360);
                if (near(middle, 30, 200, 30)) return true;
                std::this_thread::sleep_for(50ms);
            }
            return false;
        }();
        EXPECT_TRUE(shown) << "middle " << describe(middle);
        EXPECT_TRUE(near(band, 0, 0, 0)) << "band " << describe(band);
        EXPECT_TRUE(near(canvasPixel(session, "picture", 200, 360), 30, 200, 30));
    }
    EXPECT_EQ(run(draw, "document.getElementById('status').textContent"), "2 pictures \u2013 Desk");
}

TEST_F(DrawPages, APenStrokeFollowsThePressureAndReachesTheInkPageWhileDrawn) {
    const auto draw = open("draw", 1280, 720, false);
    const auto inkPage = open("", 1280, 720, false);
    // Left to right across the middle, pressing harder and harder.
    std::vector<PenPoint> stroke;
    for (int i = 0; i <= 20; ++i) stroke.push_back({300.0 + 30 * i, 400, 0.05 + 0.045 * i});
    pen(draw, "mousePressed", stroke.front());
    for (std::size_t i = 1; i < stroke.size(); ++i) pen(draw, "mouseMoved", stroke[i]);

    // Still pressed: the ink page shows the stroke already.
    const bool seen = waitInPage(*browser, inkPage,
                                 "(() => { const d = document.getElementById('ink').getContext('2d')"
                                 ".getImageData(800, 400, 1, 1).data; return d[3] > 200 && d[0] > 200; })()",
                                 5s);
    EXPECT_TRUE(seen) << "the ink page did not show the stroke before the pen lifted";
    pen(draw, "mouseReleased", stroke.back());

    auto ink = nlohmann::json::parse(run(draw, "fetch('ink').then(r => r.text())").get<std::string>());
    ASSERT_EQ(ink["strokes"].size(), 1u);
    const auto& points = ink["strokes"][0]["points"];
    ASSERT_GE(points.size(), 15u);
    // Widths grow with the pressure: light at the start, several times wider at the end.
    double previous = 0;
    for (const auto& point : points) {
        ASSERT_EQ(point.size(), 3u);
        EXPECT_GE(point[2].get<double>(), previous - 0.01);
        previous = point[2].get<double>();
    }
    EXPECT_GT(points.back()[2].get<double>(), 3 * points.front()[2].get<double>());
    EXPECT_NEAR(points.back()[0].get<double>(), 900, 2);
    EXPECT_NEAR(points.back()[1].get<double>(), 400, 2);

    // On the ink page the stroke is thin where it was light and thick where it was hard.
    const auto thickness = [&](int x) {
        return run(inkPage, "(() => { const d = document.getElementById('ink').getContext('2d').getImageData(" +
                                std::to_string(x) +
                                ", 360, 1, 80).data; let n = 0; for (let i = 3; i < d.length; i += 4)"
                                " n += d[i] > 128; return n; })()")
            .get<int>();
    };
    EXPECT_GT(thickness(880), 2 * thickness(330));
}

TEST_F(DrawPages, SeveralTabletsDrawAtOnceAndUndoTheirOwn) {
    const auto first = open("draw", 1180, 820);
    const auto second = open("draw", 820, 1180);
    // The second tablet stands upright: the page keeps its shape, scaled to its width.
    const double scale = 820.0 / 1280;
    const double top = (1180 - 720 * scale) / 2;
    pen(first, "mousePressed", {100, 300, 0.5});
    pen(second, "mousePressed", {100, top + 500 * scale, 0.5});
    pen(first, "mouseMoved", {300, 300, 0.5});
    pen(second, "mouseMoved", {300, top + 500 * scale, 0.5});
    pen(first, "mouseReleased", {300, 300, 0.5});
    pen(second, "mouseReleased", {300, top + 500 * scale, 0.5});
    const auto inkOf = [&](const std::string& session) {
        return nlohmann::json::parse(run(session, "fetch('ink').then(r => r.text())").get<std::string>());
    };
    // Each page's last message may still be on its way.
    nlohmann::json ink;
    for (int i = 0; i < 100 && (ink = inkOf(first))["strokes"].size() < 2; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(ink["strokes"].size(), 2u);
    for (const auto& s : ink["strokes"]) {
        const bool fromSecond = s["points"][0][1].get<double>() > 450;
        EXPECT_NEAR(s["points"][0][1].get<double>(), fromSecond ? 500 : (300 - 78) / (1180.0 / 1280), 3);
    }
    // Each page shows the other's stroke.
    EXPECT_TRUE(waitInPage(*browser, first, "serverInk.strokes.length === 2", 5s));
    EXPECT_TRUE(waitInPage(*browser, second, "serverInk.strokes.length === 2", 5s));

    // Undo takes back the page's own stroke only.
    run(second, "[...document.querySelectorAll('button')].find(b => b.title === 'Undo').click()");
    EXPECT_TRUE(waitInPage(*browser, first, "serverInk.strokes.length === 1", 5s));
    ink = inkOf(first);
    ASSERT_EQ(ink["strokes"].size(), 1u);
    EXPECT_LT(ink["strokes"][0]["points"][0][1].get<double>(), 450);

    // A finger does not draw with "Pen only" on; a pen still does.
    run(first, "[...document.querySelectorAll('button')].find(b => b.textContent === 'Pen only').click()");
    touch(first, "touchStart", {{{"x", 500}, {"y", 400}}});
    touch(first, "touchMove", {{{"x", 600}, {"y", 400}}});
    touch(first, "touchEnd", nlohmann::json::array());
    pen(first, "mousePressed", {500, 500, 0.5});
    pen(first, "mouseReleased", {500, 500, 0.5});
    EXPECT_TRUE(waitInPage(*browser, second, "serverInk.strokes.length === 2", 5s));
    EXPECT_EQ(inkOf(first)["strokes"].size(), 2u);

    run(first, "[...document.querySelectorAll('button')].find(b => b.title === 'Clear').click()");
    EXPECT_TRUE(waitInPage(*browser, second, "serverInk.strokes.length === 0", 5s));
}

TEST_F(DrawPages, ALongLineGoesOnAsNewStrokesAndUndoesAsOne) {
    const auto draw = open("draw", 1280, 720, false);
    // 1500 pen events at once: through the protocol each would wait for a frame.
    run(draw, R"((() => {
        const at = (type, i) => canvas.dispatchEvent(new PointerEvent(type, {pointerId: 7, pointerType: 'pen',
            isPrimary: true, clientX: 100 + (i % 1000), clientY: 100 + i * 0.3, pressure: 0.5, bubbles: true}));
        at('pointerdown', 0);
        for (let i = 1; i <= 1500; i++) at('pointermove', i);
        at('pointerup', 1500);
    })())");
    const auto inkOf = [&] {
        return nlohmann::json::parse(run(draw, "fetch('ink').then(r => r.text())").get<std::string>());
    };
    // The stand-in takes the page's messages in order: the line is whole once its last point is there.
    nlohmann::json ink;
    for (int i = 0; i < 100; ++i) {
        ink = inkOf();
        if (!ink["strokes"].empty() && ink["strokes"].back()["points"].back()[1].get<double>() >= 549) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_GE(ink["strokes"].size(), 2u);
    std::size_t points = 0;
    for (const auto& s : ink["strokes"]) {
        EXPECT_LE(s["points"].size(), 1000u);
        points += s["points"].size();
    }
    EXPECT_GE(points, 1501u);
    run(draw, "[...document.querySelectorAll('button')].find(b => b.title === 'Undo').click()");
    EXPECT_TRUE(waitInPage(*browser, draw, "serverInk.strokes.length === 0", 5s));
    EXPECT_TRUE(inkOf()["strokes"].empty());
}

TEST_F(DrawPages, OnATabletSizedScreenThePictureFillsItsPlace) {
    const auto draw = open("draw", 1180, 820);
    sendPictures({tablet::testing::makeSolidJpeg(1280, 720, 40, 90, 220)});
    ASSERT_TRUE(waitInPage(*browser, draw, "drawPage.painted >= 1", 10s));
    const auto shot = browser->call("Page.captureScreenshot", {{"format", "jpeg"}, {"quality", 95}}, 20s, draw);
    const auto picture = tablet::testing::decodeJpeg(quillory::test::decodeBase64(shot.value("data", "")));
    ASSERT_EQ(picture.width, 1180);
    ASSERT_EQ(picture.height, 820);
    const auto at = [&](int x, int y) {
        const auto* p = &picture.rgb[(static_cast<std::size_t>(y) * picture.width + x) * 3];
        return Pixel{p[0], p[1], p[2]};
    };
    // 1280 x 720 scaled by 1180 / 1280 is 1180 x 664, with bands of 78 above and below.
    struct Probe {
        int x, y;
        bool picture;
    };
    const Probe probes[] = {{590, 410, true},  {4, 84, true},    {1175, 84, true},  {4, 736, true},
                            {1175, 736, true}, {590, 72, false}, {590, 748, false}, {1100, 40, false}};
    for (const auto& probe : probes) {
        const auto pixel = at(probe.x, probe.y);
        EXPECT_TRUE(probe.picture ? near(pixel, 40, 90, 220) : near(pixel, 0x20, 0x21, 0x24))
            << probe.x << "," << probe.y << ": " << describe(pixel);
    }
    // What a tablet needs to add the page to its home screen and open it full-screen.
    const auto manifest = nlohmann::json::parse(
        run(draw, "fetch(document.querySelector('link[rel=manifest]').href).then(r => r.text())").get<std::string>());
    EXPECT_EQ(manifest["display"], "fullscreen");
    EXPECT_EQ(manifest["start_url"], "draw");
    EXPECT_EQ(run(draw, "getComputedStyle(document.getElementById('ink')).touchAction"), "none");
}

TEST_F(DrawPages, WhatAPageSendsIsBounded) {
    const auto draw = open("draw", 1280, 720, false);
    // A message over the bound closes the socket; one the ink refuses changes nothing.
    const auto closed = run(draw, R"((async () => {
        const url = new URL('live', location.href); url.protocol = 'ws:';
        const socket = new WebSocket(url.href);
        await new Promise(r => socket.onopen = r);
        socket.send(JSON.stringify({type: 'stroke', stroke: {id: 'x'.repeat(100), color: '#000000', width: 3, points: []}}));
        socket.send(JSON.stringify({type: 'stroke', stroke: {id: 'a', color: '#000000', width: 3, points: [[1, 1]], note: 'n'.repeat(2000000)}}));
        return await new Promise(r => { socket.onclose = e => r(e.code); setTimeout(() => r('open'), 5000); });
    })())");
    // 1009 (too big), or 1006 when the rest of the message still unread turns the close into a reset.
    EXPECT_TRUE(closed == 1009 || closed == 1006) << closed;
    EXPECT_TRUE(standIn.waitForEvents("live-refused", 1, 5s));
    const auto ink = nlohmann::json::parse(run(draw, "fetch('ink').then(r => r.text())").get<std::string>());
    EXPECT_TRUE(ink["strokes"].empty());
}

}  // namespace
