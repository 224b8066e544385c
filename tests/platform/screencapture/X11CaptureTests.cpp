// The X11 screen-capture service under Xvfb and openbox, with real windows of other processes.
#include "Capture.h"
#include "CaptureSources.h"
#include "TestWindow.h"
#include "X11TestSupport.h"
#include "platform/dispatch/testing/ManualQueue.h"
#include "platform/graphics/Graphics.h"
#include "platform/screencapture/x11/X11Capture.h"
#include "platform/screencapture/x11/X11Service.h"

#include <gtest/gtest.h>
#include <xcb/composite.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
namespace sc = platform::screencapture;
using platform::dispatch::testing::ManualQueue;

namespace {

using namespace x11test;

// Exercises the X11 service on a live server, from the listing of sources to decoded pictures.
// Windows of helper processes play the other applications, while windows made over this process's
// own connections count as its own and must stay out of lists and display pictures. Listings go
// through list() and content(), which block for the answer; shares go through LiveCapture, which
// runs the main queue by hand and collects the frames. Server, window manager and capture work at
// their own pace, so the tests wait for a state before they judge it. Most tests share one server,
// and changes to its monitors have to be undone.
const std::string ownID = "com.norvash.pellux.mac";

struct Listing {
    std::vector<Source> sources;
    platform::OptionalError error;
};

// Blocks until the sources arrive. The callback refers to the local promise, which stays alive
// because get() returns only after it has been set.
Listing list(const std::shared_ptr<sc::Service>& service) {
    std::promise<Listing> promise;
    listSources(service, ownID, [&](std::vector<Source> sources, platform::OptionalError error) {
        promise.set_value({std::move(sources), std::move(error)});
    });
    return promise.get_future().get();
}

// Asks the service itself, before listSources has filtered anything. The error is dropped, so a
// test that cares about it has to use list() or call the service directly.
sc::ShareableContent content(const std::shared_ptr<sc::Service>& service, bool onScreenOnly) {
    std::promise<sc::ShareableContent> promise;
    service->getShareableContent(true, onScreenOnly, [&](sc::ShareableContent c, platform::OptionalError) {
        promise.set_value(std::move(c));
    });
    return promise.get_future().get();
}

// Keeps the listing's order, so a comparison checks the order as well as the names.
std::vector<std::string> titles(const std::vector<Source>& sources) {
    std::vector<std::string> result;
    for (const auto& s : sources) result.push_back(s.title);
    return result;
}

// This process's own X connection: its windows are this application's own.
struct OwnDisplay {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    ~OwnDisplay() { xcb_disconnect(c); }
    void setRootBackground(std::uint32_t rgb) {
        auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        xcb_change_window_attributes(c, screen->root, XCB_CW_BACK_PIXEL, &rgb);
        // A new background is not painted by itself; clearing an area of zero width and height
        // repaints the whole root with it.
        xcb_clear_area(c, 0, screen->root, 0, 0, 0, 0);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // round trip
    }

    // 0xRRGGBB of the root window's pixel: what a person sees there.
    std::uint32_t rootPixel(int x, int y) {
        auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        auto* reply = xcb_get_image_reply(
            c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, x, y, 1, 1, ~0u), nullptr);
        // Stays 0 when the server gives no reply, so a failed read looks black; the tests wait for
        // colours other than black.
        std::uint32_t pixel = 0;
        if (reply) std::memcpy(&pixel, xcb_get_image_data(reply), 4);
        std::free(reply);
        // Four bytes are copied for the pixel, and the highest holds no colour.
        return pixel & 0xffffff;
    }
};

// A Capture on the real service, whose pictures the test collects.
struct LiveCapture {
    // Work on this queue runs when the test drives it with runUntil. It is declared before the
    // capture, whose initialiser uses it.
    std::shared_ptr<ManualQueue> main = std::make_shared<ManualQueue>("main");
    std::shared_ptr<sc::Service> service;
    std::shared_ptr<Capture> capture;
    // Guards frames and canSendCalls. The stops need no lock, since onStop runs on the main queue,
    // which its callback checks.
    std::mutex mutex;
    std::vector<std::vector<std::uint8_t>> frames;
    int canSendCalls = 0;
    std::vector<std::optional<std::string>> stops;

    // Without a name the service picks the display itself; the test that runs a server of its own
    // passes that server's name.
    explicit LiveCapture(std::optional<std::string> displayName = std::nullopt)
        : service(sc::makeX11Service({std::move(displayName), ownID, std::nullopt})),
          capture(Capture::make(main, service, ownID)) {
        // Says yes each time and counts how often it was asked. The count goes on rising while the
        // source stands still, which lets the tests tell an idle capture from a stuck one.
        capture->canSend = [this] {
            std::lock_guard lock(mutex);
            ++canSendCalls;
            return true;
        };
        capture->onFrame = [this](std::vector<std::uint8_t> bytes) {
            std::lock_guard lock(mutex);
            frames.push_back(std::move(bytes));
        };
        capture->onStop = [this](std::optional<std::string> message) {
            EXPECT_TRUE(main->isCurrent());
            stops.push_back(std::move(message));
        };
    }
    // The callbacks point into this object, so the capture is stopped before the members go. The
    // stop reports back on the main queue, which has to be run for it, up to 5 s.
    ~LiveCapture() {
        bool stopped = false;
        capture->stop([&] { stopped = true; });
        main->runUntil([&] { return stopped; }, 5000ms);
    }

    platform::OptionalError start(Source::Kind kind) {
        // The outer optional turns true when the start completes at all; the inner one is empty on
        // success, which is why the tests compare the result with nullopt.
        std::optional<platform::OptionalError> result;
        capture->start(kind, [&](platform::OptionalError e) { result = std::move(e); });
        EXPECT_TRUE(main->runUntil([&] { return result.has_value(); }, 5000ms));
        // A start that never completed must not look like success, so it comes back as an error.
        return result.value_or(platform::Error{"test", 0, "start did not complete"});
    }
    std::size_t frameCount() {
        std::lock_guard lock(mutex);
        return frames.size();
    }
    int canSendCount() {
        std::lock_guard lock(mutex);
        return canSendCalls;
    }
    // Counts from 1 and returns exactly that frame, not the newest: waitForFrame(1) is the first
    // ever made, waitForFrame(frameCount()) the latest. A count of 0 would index before the first
    // element, so at least one frame has to exist before frameCount() is passed in.
    std::optional<platform::graphics::DecodedImage> waitForFrame(std::size_t count) {
        // The lock is taken anew after the wait, because frameCount() takes the same mutex and it
        // can't be locked twice by one thread.
        if (!eventually([&] { return frameCount() >= count; })) return std::nullopt;
        std::lock_guard lock(mutex);
        return platform::graphics::decodeJPEG(frames[count - 1]);
    }
};

// Goes through the filtered listing, so it is true only for a window that a person could pick, not
// for each one the server has.
bool listed(const std::shared_ptr<sc::Service>& service, std::uint32_t window) {
    auto sources = list(service).sources;
    return std::any_of(sources.begin(), sources.end(),
                       [&](const Source& s) { return s.kind == Source::Kind::window(window); });
}

}  // namespace

TEST(X11Listing, ListsWhatAUserCanPickAndNeverThisApplicationsWindows) {
    const auto applications = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "applications";
    std::filesystem::create_directories(applications);
    // StartupWMClass ties the window class to this entry, which turns "testapp" into the "Test
    // App" expected in the title below.
    std::ofstream(applications / "testapp.desktop") << "[Desktop Entry]\nType=Application\nName=Test App\n"
                                                       "StartupWMClass=testapp\n";
    auto titled = [](std::vector<std::string> args, const char* title) {
        args.insert(args.end(), {"--title", title});
        return args;
    };
    // Exactly at the lower limits for a pickable window, 320 wide and 200 high. The windows
    // "narrow" with 319 and "low" with 199 each miss one limit by a single pixel.
    WindowProcess kept(titled(windowArgs(10, 10, 320, 200, "ff0000", "testapp"), "Title"));
    // With an empty title the source is named by its class alone, so "editor" appears without a
    // dash.
    WindowProcess untitled(titled(windowArgs(400, 10, 400, 300, "00ff00", "editor"), ""));
    WindowProcess narrow(windowArgs(10, 300, 319, 600, "0000ff", "narrow"));
    WindowProcess low(windowArgs(900, 10, 800, 199, "0000ff", "low"));
    auto dockArgs = windowArgs(1800, 10, 400, 300, "0000ff", "dockapp");
    dockArgs.insert(dockArgs.end(), {"--type", "dock"});
    WindowProcess dock(dockArgs);
    auto hiddenArgs = windowArgs(2300, 10, 400, 300, "0000ff", "hidden");
    // Mapped minimised: the window manager knows it, but it isn't on the screen.
    hiddenArgs.insert(hiddenArgs.end(), {"--mapped", "iconic"});
    WindowProcess hidden(hiddenArgs);
    OwnDisplay own;
    testwindow::Look panel;
    panel.x = 2800, panel.title = "Panel", panel.windowClass = "quillory";
    // Made over this process's connection, so its process id is ours, whatever its class says.
    const auto ownWindow = testwindow::create(own.c, panel);

    auto service = sc::makeX11Service({std::nullopt, ownID, std::nullopt});
    const std::uint32_t expected[] = {kept.window, untitled.window, narrow.window, low.window,
                                      dock.window, hidden.window, ownWindow};
    // Every one of them managed by the window manager before the listing counts.
    ASSERT_TRUE(eventually([&] {
        // Asks for windows off the screen too, otherwise the minimised one would never appear and
        // the wait would fail.
        const auto windows = content(service, false).windows;
        return std::all_of(std::begin(expected), std::end(expected), [&](std::uint32_t id) {
            return std::any_of(windows.begin(), windows.end(), [&](const sc::Window& w) { return w.windowID == id; });
        });
    })) << [&] {
        std::string missing;
        const auto windows = content(service, false).windows;
        for (auto id : expected)
            if (std::none_of(windows.begin(), windows.end(), [&](const sc::Window& w) { return w.windowID == id; }))
                missing += std::to_string(id) + " ";
        return "not listed: " + missing;
    }();
    auto listing = list(service);
    ASSERT_FALSE(listing.error);
    // Of the seven windows only two remain besides the screen: the narrow, low, docked and
    // minimised ones and our own are gone.
    EXPECT_EQ(titles(listing.sources), (std::vector<std::string>{"Whole screen", "editor", "Test App \u2013 Title"}));
    EXPECT_EQ(listing.sources[2].kind, Source::Kind::window(kept.window));

    // What the service itself says about each of them.
    const auto all = content(service, false);
    auto find = [&](std::uint32_t id) -> std::optional<sc::Window> {
        for (const auto& w : all.windows)
            if (w.windowID == id) return w;
        return std::nullopt;
    };
    ASSERT_TRUE(find(kept.window));
    // The helper windows are undecorated unless asked, so the frame is exactly the geometry
    // requested.
    EXPECT_EQ(find(kept.window)->frame, (sc::Rect{10, 10, 320, 200}));
    EXPECT_EQ(find(kept.window)->owningApplication->bundleIdentifier, "testapp");
    EXPECT_GT(find(kept.window)->owningApplication->processID, 0);
    ASSERT_TRUE(find(dock.window));
    EXPECT_EQ(find(dock.window)->windowLayer, 20);
    ASSERT_TRUE(find(hidden.window)) << "minimised windows are there when asked for";
    EXPECT_FALSE(find(hidden.window)->isOnScreen);
    // Without this the loop on the next line would also pass on an empty listing.
    EXPECT_FALSE(content(service, true).windows.empty());
    for (const auto& w : content(service, true).windows) EXPECT_NE(w.windowID, hidden.window);
    ASSERT_TRUE(find(ownWindow));
    // The service does report our window, under our identifier; it is listSources that leaves it
    // out.
    EXPECT_EQ(find(ownWindow)->owningApplication->bundleIdentifier, ownID);
    EXPECT_EQ(find(ownWindow)->owningApplication->processID, getpid());

    // Two monitors on the one screen.
    ASSERT_EQ(std::system("xrandr --setmonitor left 1920/508x1080/286+0+0 screen >/dev/null && "
                          "xrandr --setmonitor right 1920/508x1080/286+1920+0 none >/dev/null"), 0);
    // Both halves of the 3840 × 1080 screen are now monitors, at 0 and at 1920, and the screens
    // are numbered instead of being called whole.
    listing = list(service);
    ASSERT_GE(listing.sources.size(), 2u);
    EXPECT_EQ(listing.sources[0].title, "Screen 1");
    EXPECT_EQ(listing.sources[1].title, "Screen 2");
    EXPECT_NE(listing.sources[0].kind, listing.sources[1].kind);
    const auto displays = content(service, true).displays;
    ASSERT_EQ(displays.size(), 2u);
    EXPECT_EQ(displays[1].width, 1920);
    EXPECT_EQ(displays[1].frame.x, 1920);
    // The monitors belong to the server, not to this test, and later tests expect a single
    // display.
    ASSERT_EQ(std::system("xrandr --delmonitor right >/dev/null && xrandr --delmonitor left >/dev/null"), 0);
    EXPECT_EQ(titles(list(service).sources)[0], "Whole screen");
}

TEST(X11Capture, DisplayPicturesShowOtherWindowsButNeverOurOwnOverThem) {
    // Covers 60 to 960 across and 60 to 660 down. The blue panel at 300 to 600 and 200 to 500 lies
    // wholly inside it, so red is the right colour anywhere under the panel.
    WindowProcess red(windowArgs(60, 60, 900, 600, "ff0000", "red"));
    OwnDisplay own;
    // A colour that no window here has, so that the desktop can be told from both of them.
    own.setRootBackground(0x20c040);
    testwindow::Look panel;
    panel.x = 300, panel.y = 200, panel.width = 300, panel.height = 300, panel.color = 0x0000ff;
    testwindow::create(own.c, panel);
    LiveCapture live;
    // Being listed shows that the window is managed; the pixel check after it shows that ours
    // really lies on top.
    ASSERT_TRUE(eventually([&] { return listed(live.service, red.window); }));
    // A person sees our blue window over the red one...
    ASSERT_TRUE(eventually([&] { return own.rootPixel(450, 350) == 0x0000ff; }));

    const auto displays = content(live.service, true).displays;
    ASSERT_EQ(displays.size(), 1u);
    ASSERT_EQ(live.start(Source::Kind::display(displays[0].displayID)), std::nullopt);
    auto picture = live.waitForFrame(1);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 1280);
    EXPECT_EQ(picture->height, 360);
    // ...the picture shows the red window through it: 3840 × 1080 scaled by a third.
    EXPECT_TRUE(looksLike(at(*picture, 150, 116), 0xff0000));
    // Root point 180,150: on the red window but beside the panel, so this pixel needs no patching.
    EXPECT_TRUE(looksLike(at(*picture, 60, 50), 0xff0000));
    EXPECT_TRUE(looksLike(at(*picture, 400, 100), 0x20c040)) << "the desktop background, outside every window";

    // Windows this application opens later, a menu and another window, stay out as well.
    testwindow::Look menu = panel;
    // The menu's middle is root point 195,475, or 65,158 in the picture. Override-redirect keeps
    // the window manager out, so this window comes up by another way than the dialog.
    menu.x = 120, menu.y = 400, menu.width = 150, menu.height = 150, menu.overrideRedirect = true;
    testwindow::create(own.c, menu);
    testwindow::Look dialog = panel;
    // The middle is root point 775,375, which is 258,125 in the picture, again over the red
    // window.
    dialog.x = 700, dialog.y = 300, dialog.width = 150, dialog.height = 150;
    testwindow::create(own.c, dialog);
    ASSERT_TRUE(eventually([&] { return own.rootPixel(195, 475) == 0x0000ff && own.rootPixel(775, 375) == 0x0000ff; }));
    // Frames up to here may be older than the two new windows, so only a later one can prove
    // anything.
    const auto seen = live.frameCount();
    // Painting the same colour again still counts as drawing, so it brings about a new picture
    // without changing what is expected in it.
    red.send("color ff0000");
    picture = live.waitForFrame(seen + 1);
    ASSERT_TRUE(picture);
    EXPECT_TRUE(looksLike(at(*picture, 65, 158), 0xff0000)) << "menu";
    EXPECT_TRUE(looksLike(at(*picture, 258, 125), 0xff0000)) << "dialog";
    EXPECT_TRUE(looksLike(at(*picture, 150, 116), 0xff0000));
}

// Where our own window stands, a display picture shows the desktop beneath it, as a person would see
// it without our window: the root's colour or tile, changed while sharing, or the wallpaper a desktop
// names when a compositing manager keeps the root's own background from us.
TEST(X11Capture, UnderOurOwnWindowTheDisplayShowsTheDesktopsBackground) {
    OwnDisplay own;
    auto* screen = xcb_setup_roots_iterator(xcb_get_setup(own.c)).data;
    testwindow::Look panel;
    // Covers root points 1200 to 1800 across and 300 to 900 down, so both sample points below lie
    // beneath it.
    panel.x = 1200, panel.y = 300, panel.width = 600, panel.height = 600, panel.color = 0xff00ff;
    testwindow::create(own.c, panel);
    ASSERT_TRUE(eventually([&] { return own.rootPixel(1500, 600) == 0xff00ff; })) << "a person sees our window";

    // A pixmap in two colours side by side, 192 pixels each, as a tile or a wallpaper.
    auto twoColours = [&](std::uint32_t left, std::uint32_t right) {
        const xcb_pixmap_t pixmap = xcb_generate_id(own.c);
        // The tile repeats every 384 pixels. Root 1300 is 148 into its fourth copy, in the left
        // half; root 1400 is 248 into it, past 192 and so in the right half. A tile laid from the
        // window's corner instead of the root's would give other colours.
        xcb_create_pixmap(own.c, screen->root_depth, pixmap, screen->root, 384, 64);
        const xcb_gcontext_t gc = xcb_generate_id(own.c);
        xcb_create_gc(own.c, gc, pixmap, 0, nullptr);
        for (auto [x, color] : {std::pair{0, left}, std::pair{192, right}}) {
            xcb_change_gc(own.c, gc, XCB_GC_FOREGROUND, &color);
            const xcb_rectangle_t half{std::int16_t(x), 0, 192, 64};
            xcb_poly_fill_rectangle(own.c, pixmap, gc, 1, &half);
        }
        // Only the drawing context is released; the pixmap goes to the caller, who has to free it.
        xcb_free_gc(own.c, gc);
        return pixmap;
    };
    // Picture points under the panel (a third of the screen's size) and the root points they show.
    const int leftX = 433, rightX = 466, y = 200;  // root 1300 and 1400: in a first and a second half

    {
        LiveCapture live;
        const auto displays = content(live.service, true).displays;
        ASSERT_EQ(displays.size(), 1u);
        // Set before the share starts, by another process; system() returns once that process has
        // ended.
        ASSERT_EQ(std::system("xsetroot -solid '#3070a0'"), 0);
        ASSERT_EQ(live.start(Source::Kind::display(displays[0].displayID)), std::nullopt);
        ASSERT_TRUE(live.waitForFrame(1));
        std::optional<platform::graphics::DecodedImage> picture;
        // Looks at the newest frame again and again, as frames from before the change may still
        // come first. The last one looked at stays in picture for the checks that follow.
        auto shows = [&](std::uint32_t left, std::uint32_t right) {
            return eventually([&] {
                picture = live.waitForFrame(live.frameCount());
                return picture && looksLike(at(*picture, leftX, y), left) && looksLike(at(*picture, rightX, y), right);
            });
        };
        EXPECT_TRUE(shows(0x3070a0, 0x3070a0)) << "a solid colour";
        EXPECT_TRUE(looksLike(at(*picture, 100, 300), 0x3070a0)) << "and the same outside our window";
        // Putting the background back is no change on the screen: the display goes idle.
        std::this_thread::sleep_for(200ms);
        // Taken after the pause, so that frames still on their way from the change above aren't
        // counted.
        const auto frames = live.frameCount();
        const auto asked = live.canSendCount();
        // Four more samples have to pass; only then does an unchanged frame count mean that
        // nothing moved, rather than that nothing was sampled.
        EXPECT_TRUE(eventually([&] { return live.canSendCount() - asked >= 4; }, 20s));
        EXPECT_EQ(live.frameCount(), frames);

        const auto tile = twoColours(0xe0c020, 0x208040);
        xcb_change_window_attributes(own.c, screen->root, XCB_CW_BACK_PIXMAP, &tile);
        // As with a colour, the new tile becomes visible only when the root is cleared.
        xcb_clear_area(own.c, 0, screen->root, 0, 0, 0, 0);
        xcb_flush(own.c);
        EXPECT_TRUE(shows(0xe0c020, 0x208040)) << "a tile, laid from the root's origin";
        xcb_free_pixmap(own.c, tile);
    }

    // A compositing manager redirects the root's windows for itself and draws the wallpaper named by
    // the root's property.
    xcb_connection_t* compositor = xcb_connect(nullptr, nullptr);
    // Manual redirection means that the server no longer draws these windows onto the root by
    // itself. It is bound to the connection, so a separate one is used that can simply be closed
    // afterwards.
    xcb_composite_redirect_subwindows(compositor, screen->root, XCB_COMPOSITE_REDIRECT_MANUAL);
    // Colours that neither the tile nor the solid background had, so a leftover of those can't
    // pass for the wallpaper.
    const auto wallpaper = twoColours(0x40a0e0, 0xc04080);
    const std::string name = "_XROOTPMAP_ID";
    auto* atom = xcb_intern_atom_reply(own.c, xcb_intern_atom(own.c, 0, name.size(), name.c_str()), nullptr);
    ASSERT_TRUE(atom);
    const xcb_atom_t rootPixmap = atom->atom;
    std::free(atom);
    xcb_change_property(own.c, XCB_PROP_MODE_REPLACE, screen->root, rootPixmap, XCB_ATOM_PIXMAP, 32, 1, &wallpaper);
    // Requests on two connections have no order between them. One round trip on each makes sure
    // that both the redirection and the property are in force before the capture starts.
    std::free(xcb_get_input_focus_reply(compositor, xcb_get_input_focus(compositor), nullptr));
    std::free(xcb_get_input_focus_reply(own.c, xcb_get_input_focus(own.c), nullptr));
    {
        // A new share, so that it meets the compositing manager at its start instead of halfway
        // through.
        LiveCapture live;
        const auto displays = content(live.service, true).displays;
        ASSERT_EQ(live.start(Source::Kind::display(displays[0].displayID)), std::nullopt);
        auto picture = live.waitForFrame(1);
        ASSERT_TRUE(picture);
        EXPECT_TRUE(looksLike(at(*picture, leftX, y), 0x40a0e0));
        EXPECT_TRUE(looksLike(at(*picture, rightX, y), 0xc04080));
    }
    // Closing the connection ends the redirection. The property is deleted before its pixmap is
    // freed, so it never names one that is gone.
    xcb_disconnect(compositor);
    xcb_delete_property(own.c, screen->root, rootPixmap);
    const std::uint32_t plain = 0;
    xcb_change_window_attributes(own.c, screen->root, XCB_CW_BACK_PIXEL, &plain);
    xcb_free_pixmap(own.c, wallpaper);
    xcb_flush(own.c);
}

// The windows on the screen are followed by their events: a picture asks the server nothing about
// them, its requests do not grow with their number, and where a left-out window goes, the picture follows.
TEST(X11Capture, ADisplayPictureFollowsTheWindowsByTheirEventsWithoutAskingForEach) {
    WindowProcess red(windowArgs(60, 60, 900, 600, "ff0000", "red"));
    OwnDisplay own;
    testwindow::Look panel;
    panel.x = 300, panel.y = 200, panel.width = 300, panel.height = 300, panel.color = 0x0000ff;
    const auto ours = testwindow::create(own.c, panel);
    ASSERT_TRUE(eventually([&] { return own.rootPixel(450, 350) == 0x0000ff; }));

    platform::OptionalError error;
    // The test uses a connection and a composer directly, without the service, so that the
    // requests it counts on this connection come from compose() alone.
    auto connection = sc::x11::Connection::open(sc::x11::resolvedDisplayName(std::nullopt), error);
    ASSERT_TRUE(connection);
    auto composer = sc::x11::DisplayComposer::make(*connection, error);
    ASSERT_TRUE(composer);
    auto* c = connection->get();
    const auto monitor = sc::x11::monitors(*connection).front();
    // The events so far, handed on as the stream does.
    auto drain = [&] {
        // The round trip brings in the events the server had sent until then, so the loop after it
        // finds them in the queue. The composer only looks at an event; freeing it stays with this
        // loop.
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        while (auto* event = xcb_poll_for_event(c)) {
            composer->handle(event);
            std::free(event);
        }
    };
    // Requests one picture sends: the sequence numbers it uses.
    auto requests = [&](std::optional<sc::x11::DisplayComposer::Composed>& composed) {
        // Done before the count starts, so the round trip isn't taken for a request of the
        // picture.
        drain();
        // Each request gets the next sequence number, so two no-operations enclose the picture's
        // own. With the first at 100 and five requests in between, the second is 106, and 106 -
        // 100 - 1 gives 5.
        const auto before = xcb_no_operation(c).sequence;
        composed = composer->compose(monitor, {ours});
        return int(xcb_no_operation(c).sequence - before) - 1;
    };
    std::optional<sc::x11::DisplayComposer::Composed> composed;
    // The first pictures set things up (what lies beneath, the windows' kinds); then it is the same.
    for (int i = 0; i < 3; ++i) requests(composed);
    // The baseline, measured with our window already on the screen and left out of the picture.
    const int first = requests(composed);
    ASSERT_TRUE(composed);
    // The patched area is the part where something of ours was replaced, here the panel's 300
    // pixels from x = 300.
    EXPECT_EQ(composed->patched.x, 300);
    EXPECT_EQ(composed->patched.width, 300);

    // More windows elsewhere on the screen: no more requests for a picture.
    std::vector<xcb_window_t> others;
    for (int i = 0; i < 8; ++i) {
        testwindow::Look other;
        // Two rows of four, clear of the red window and of ours. The eighth is at 1300,850, and
        // its middle, 1340,890, is the pixel waited for below.
        other.x = 1000 + 100 * (i % 4), other.y = 700 + 150 * (i / 4), other.width = 80, other.height = 80;
        other.color = 0x00ff00;
        others.push_back(testwindow::create(own.c, other));
    }
    ASSERT_TRUE(eventually([&] { return own.rootPixel(1340, 890) == 0x00ff00; }));
    std::this_thread::sleep_for(200ms);
    for (int i = 0; i < 3; ++i) requests(composed);  // the new windows' kinds are asked once
    // Eight windows more and the same number: a single request per window would already add eight.
    EXPECT_EQ(requests(composed), first) << "a picture asks nothing about the windows";

    // Our window moved, then gone: the picture follows.
    const std::uint32_t place[] = {1100, 100};
    xcb_configure_window(own.c, ours, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, place);
    xcb_flush(own.c);
    // The middle of the window at its new place: 1100 + 150, 100 + 150.
    ASSERT_TRUE(eventually([&] { return own.rootPixel(1250, 250) == 0x0000ff; }));
    // The composer learns of the move from events on its own connection, which may arrive later
    // than the pixel seen on the other one, so it composes until they have been handled.
    ASSERT_TRUE(eventually([&] {
        requests(composed);
        return composed && composed->patched.x == 1100 && composed->patched.y == 100;
    }));
    EXPECT_EQ(composed->patched.width, 300);
    for (auto w : others) xcb_destroy_window(own.c, w);
    xcb_destroy_window(own.c, ours);
    xcb_flush(own.c);
    // Destroying has to be noticed in the same way: the window is still passed in as left out, but
    // nothing of it remains to patch.
    ASSERT_TRUE(eventually([&] {
        requests(composed);
        return composed && composed->patched.empty();
    })) << "gone, nothing is patched";
}

// The pointer is drawn into display pictures: moved, it makes a picture that shows it where it went,
// and still, nothing new is made.
TEST(X11Capture, ThePointerMovedMakesAPictureThatShowsItThere) {
    OwnDisplay own;
    own.setRootBackground(0x20c040);
    auto* screen = xcb_setup_roots_iterator(xcb_get_setup(own.c)).data;
    auto warp = [&](int x, int y) {
        // With the root as the destination, x and y are positions on the screen, wherever the
        // pointer was before.
        xcb_warp_pointer(own.c, XCB_NONE, screen->root, 0, 0, 0, 0, std::int16_t(x), std::int16_t(y));
        std::free(xcb_get_input_focus_reply(own.c, xcb_get_input_focus(own.c), nullptr));
    };
    // Moved before the share starts, so that the later check knows which place the pointer left.
    warp(300, 300);
    LiveCapture live;
    const auto displays = content(live.service, true).displays;
    ASSERT_EQ(displays.size(), 1u);
    ASSERT_EQ(live.start(Source::Kind::display(displays[0].displayID)), std::nullopt);
    ASSERT_TRUE(live.waitForFrame(1));
    // Whether the picture shows something other than the background around the root point (x, y).
    auto marked = [](const platform::graphics::DecodedImage& picture, int x, int y) {
        // Looks at 9 × 9 picture points. For root point 2400,600 these are 796 to 804 across and
        // 196 to 204 down; one that isn't background is enough.
        for (int dy = -4; dy <= 4; ++dy)
            for (int dx = -4; dx <= 4; ++dx)
                if (!looksLike(at(picture, (x + dx * 3) / 3, (y + dy * 3) / 3), 0x20c040)) return true;
        return false;
    };
    std::this_thread::sleep_for(300ms);
    // Counted after a pause, so that frames from the start are in it already.
    const auto still = live.frameCount();
    const auto asked = live.canSendCount();
    EXPECT_TRUE(eventually([&] { return live.canSendCount() - asked >= 4; }, 20s));
    EXPECT_EQ(live.frameCount(), still) << "a still pointer makes no picture";

    warp(2400, 600);
    // A frame beyond the count shows that the movement alone made a picture.
    auto picture = live.waitForFrame(still + 1);
    ASSERT_TRUE(picture);
    // The place is then judged on the newest frame.
    picture = live.waitForFrame(live.frameCount());
    ASSERT_TRUE(picture);
    EXPECT_TRUE(marked(*picture, 2400, 600)) << "drawn where it went";
    EXPECT_FALSE(marked(*picture, 300, 300)) << "and no longer where it was";
}

TEST(X11Capture, AWindowAloneShowsItsOwnPixelsGoesIdleFollowsChangesAndStopsWhenClosed) {
    WindowProcess green(windowArgs(1200, 100, 400, 300, "00ff00", "green"));
    // Covers 1100 to 1700 across and 50 to 550 down, all of the green window, so any green in the
    // picture comes from the window itself and not from the screen.
    WindowProcess cover(windowArgs(1100, 50, 600, 500, "ffff00", "cover"));
    OwnDisplay own;
    LiveCapture live;
    ASSERT_TRUE(eventually([&] { return listed(live.service, green.window) && listed(live.service, cover.window); }));
    // Root point 1400,250 is the middle of the green window; yellow there means that it is hidden.
    ASSERT_TRUE(eventually([&] { return own.rootPixel(1400, 250) == 0xffff00; })) << "the cover lies over it";

    ASSERT_EQ(live.start(Source::Kind::window(green.window)), std::nullopt);
    auto picture = live.waitForFrame(1);
    ASSERT_TRUE(picture);
    // The window's own size: a source this small isn't enlarged.
    EXPECT_EQ(picture->width, 400);
    EXPECT_EQ(picture->height, 300);
    EXPECT_TRUE(looksLike(at(*picture, 200, 150), 0x00ff00));
    // Near the corner as well, so a picture shifted or framed by something else would be noticed.
    EXPECT_TRUE(looksLike(at(*picture, 5, 5), 0x00ff00));

    // Unchanged: samples keep coming (flow control is asked) but none becomes a picture.
    std::this_thread::sleep_for(200ms);
    const auto frames = live.frameCount();
    const auto asked = live.canSendCount();
    // Over 600 ms and at least four samples, however slowly a loaded machine samples: no picture.
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(eventually([&] { return live.canSendCount() - asked >= 4; }, 20s));
    EXPECT_EQ(live.frameCount(), frames);

    green.send("color 0000ff");
    // The next frame after the idle stretch, which can only be due to the new colour.
    picture = live.waitForFrame(frames + 1);
    ASSERT_TRUE(picture);
    EXPECT_TRUE(looksLike(at(*picture, 200, 150), 0x0000ff));

    // A resize is followed; the picture keeps its configured size.
    green.send("resize 800 600");
    // The colour made frame number frames + 1, so the resize needs one beyond that.
    ASSERT_TRUE(eventually([&] { return live.frameCount() > frames + 1; }));
    picture = live.waitForFrame(live.frameCount());
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 400);
    // 800 × 600 has the same proportions as 400 × 300, so the larger window still fills the
    // picture.
    EXPECT_TRUE(looksLike(at(*picture, 200, 150), 0x0000ff));

    green.close();
    // The stop is delivered on the main queue, which has to be run here; merely sleeping would
    // never show it.
    ASSERT_TRUE(live.main->runUntil([&] { return !live.stops.empty(); }, 5000ms));
    EXPECT_EQ(live.stops[0], "The shared window was closed.");
}

TEST(X11Capture, ADecoratedWindowIsReadWithItsFrameAndFillsThePicture) {
    auto args = windowArgs(1200, 200, 400, 300, "00ff00", "decorated");
    // The other tests use bare windows; this one lets the window manager put its title bar and
    // borders around it.
    args.insert(args.end(), {"--decorated", "yes"});
    WindowProcess green(args);
    LiveCapture live;
    ASSERT_TRUE(eventually([&] { return listed(live.service, green.window); }));
    ASSERT_EQ(live.start(Source::Kind::window(green.window)), std::nullopt);
    auto picture = live.waitForFrame(1);
    ASSERT_TRUE(picture);
    // The picture has the frame's size, title bar included, and the frame's pixels fill it: the
    // window's own pixels alone would leave black bands above and below.
    EXPECT_GT(picture->height, 300);
    EXPECT_TRUE(looksLike(at(*picture, picture->width / 2, picture->height / 2), 0x00ff00));
    // Two rows from the top and from the bottom, where bands would be if the frame were left out.
    EXPECT_FALSE(looksLike(at(*picture, picture->width / 2, 2), 0x000000));
    EXPECT_FALSE(looksLike(at(*picture, picture->width / 2, picture->height - 2), 0x000000));
}

TEST(X11Capture, FailuresAreReadableErrors) {
    // No server is expected on this display, so the connection itself fails and the listing has to
    // carry the error.
    auto nowhere = sc::makeX11Service({":4242", ownID, std::nullopt});
    auto listing = list(nowhere);
    ASSERT_TRUE(listing.error);
    EXPECT_EQ(listing.error->localizedDescription, "Can't connect to the display \u201C:4242\u201D.");

    LiveCapture live;
    // An identifier that belongs to no window: the start has to complete with the error for a
    // vanished source.
    EXPECT_EQ(live.start(Source::Kind::window(0x7fffff)), Capture::CaptureError::gone().error());

    // A stream for a window that no longer exists fails to start with a text, not a crash.
    sc::Window ghost;
    // Passed straight to the service, without Capture in front, so that the stream itself has to
    // notice that the window doesn't exist.
    ghost.windowID = 0x7ffffe;
    auto stream = live.service->makeStream(sc::ContentFilter::desktopIndependentWindow(ghost), {}, {});
    std::promise<platform::OptionalError> started;
    stream->startCapture([&](platform::OptionalError e) { started.set_value(std::move(e)); });
    auto error = started.get_future().get();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription, "The shared window was closed.");
}

TEST(X11Capture, AScreenThatIsDisconnectedStopsItsStream) {
    ASSERT_EQ(std::system("xrandr --setmonitor left 1920/508x1080/286+0+0 screen >/dev/null && "
                          "xrandr --setmonitor right 1920/508x1080/286+1920+0 none >/dev/null"), 0);
    LiveCapture live;
    const auto displays = content(live.service, true).displays;
    ASSERT_EQ(displays.size(), 2u);
    // The second display is the right-hand monitor, the one that begins at x = 1920.
    ASSERT_EQ(live.start(Source::Kind::display(displays[1].displayID)), std::nullopt);
    ASSERT_TRUE(live.waitForFrame(1));
    // One monitor of 1920 is scaled to 1280; the whole screen of 3840 would give that width too,
    // so the two displays counted above matter.
    EXPECT_EQ(live.waitForFrame(1)->width, 1280);
    // Takes the shared monitor away and at the same time puts the server back as the other tests
    // expect it.
    ASSERT_EQ(std::system("xrandr --delmonitor right >/dev/null && xrandr --delmonitor left >/dev/null"), 0);
    ASSERT_TRUE(live.main->runUntil([&] { return !live.stops.empty(); }, 5000ms));
    EXPECT_EQ(live.stops[0], "The shared screen was disconnected.");
}

// Servers that lack X-Resource or RandR (some VNC and remote-desktop servers): xcb would close the
// whole connection on a request to either, so the listing and the pictures must do without them.
TEST(X11Capture, AServerWithoutXResourceOrRandRStillListsAndCaptures) {
    int number = 0;
    // Starts between 900 and 989 by process id, so that parallel runs seldom meet, and goes on up
    // to 999. With process id 1234 it begins at 964. A number is taken only if neither a socket
    // nor a lock file exists for it.
    for (int n = 900 + getpid() % 90; n < 1000 && !number; ++n)
        if (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) &&
            !std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock"))
            number = n;
    // Zero means that every number tried was in use.
    ASSERT_NE(number, 0);
    const std::string display = ":" + std::to_string(number);
    // Each "-extension" switches off the extension named after it. The server is declared before
    // the service and the capture, so it outlives both.
    ChildProcess server({"Xvfb", display, "-screen", "0", "1280x720x24", "-nolisten", "tcp", "-extension",
                         "X-Resource", "-extension", "RANDR"});
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number)); }));
    xcb_connection_t* c = nullptr;
    // The socket's file can be there before the server answers, so connecting is repeated. A
    // failed connection still has to be disconnected, since that is what frees it.
    ASSERT_TRUE(eventually([&] {
        if (c) xcb_disconnect(c);
        c = xcb_connect(display.c_str(), nullptr);
        return !xcb_connection_has_error(c);
    }));
    testwindow::Look look;
    look.x = 100, look.y = 100, look.width = 400, look.height = 300, look.color = 0xff0000, look.title = "Plain";
    const auto window = testwindow::create(c, look);
    // No window manager runs on this server, so the window is mapped as soon as the request is
    // handled and one round trip is enough.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

    auto service = sc::makeX11Service({display, ownID, std::nullopt});
    std::promise<std::pair<sc::ShareableContent, platform::OptionalError>> listed;
    service->getShareableContent(true, true, [&](sc::ShareableContent content, platform::OptionalError error) {
        listed.set_value({std::move(content), std::move(error)});
    });
    // From here on, content is this result and hides the helper function of the same name.
    auto [content, error] = listed.get_future().get();
    EXPECT_FALSE(error) << error->localizedDescription;
    ASSERT_EQ(content.displays.size(), 1u) << "the whole screen, without RandR monitors";
    EXPECT_EQ(content.displays[0].width, 1280);
    EXPECT_TRUE(std::any_of(content.windows.begin(), content.windows.end(),
                            [&](const sc::Window& w) { return w.windowID == window && w.title == "Plain"; }));

    LiveCapture live(display);
    ASSERT_EQ(live.start(Source::Kind::display(content.displays[0].displayID)), std::nullopt);
    auto picture = live.waitForFrame(1);
    ASSERT_TRUE(picture) << "a display picture";
    // This screen is 1280 wide and needs no scaling, so picture and root points agree: 300,250 is
    // the middle of the window at 100,100.
    EXPECT_TRUE(looksLike(at(*picture, 300, 250), 0xff0000));
    xcb_disconnect(c);
}
