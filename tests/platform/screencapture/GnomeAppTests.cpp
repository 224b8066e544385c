// The installed app on headless GNOME (isolated.sh --gnome), a native Wayland client sharing to the
// tablet stand-in through GNOME's own screen-cast portal, its "Screen Share" dialog answered and its
// top bar's stop pressed as a person would (tests/support/gnome-dialog.py).
#include "WaylandAppRun.h"
#include "X11TestSupport.h"

using namespace waylandapp;
using tablet::testing::StandIn;
using x11test::at;
using x11test::eventually;
using x11test::looksLike;

namespace {

constexpr std::uint32_t background = 0x2060a0, bar = 0x000000;

// A person at the desktop: gnome-dialog.py COMMAND ARGS, true once it succeeded.
bool person(const std::string& command) {
    const std::string line = "/usr/bin/python3 '" + std::string(std::getenv("QUILLORY_SOURCE_DIR")) +
                             "/tests/support/gnome-dialog.py' " + command;
    return std::system(line.c_str()) == 0;
}

// The region of the picture that shows the marker window.
struct Region {
    int left = 0, top = 0, right = -1, bottom = -1;
    std::size_t pixels = 0;
    int width() const { return right - left + 1; }
    int height() const { return bottom - top + 1; }
};
Region markerIn(const platform::graphics::DecodedImage& image) {
    Region r{image.width, image.height, -1, -1, 0};
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            if (looksLike(at(image, x, y), marker)) {
                r.left = std::min(r.left, x), r.right = std::max(r.right, x);
                r.top = std::min(r.top, y), r.bottom = std::max(r.bottom, y);
                ++r.pixels;
            }
    return r;
}

}  // namespace

TEST(GnomeApp, TheWholeScreenIsSharedAsItIsAndAfterARestartWithoutTheDialog) {
    const int before = dialogs();
    {
        AppRun run("");
        ASSERT_TRUE(run.picturesOf("Whole screen", 3)) << run.transcript();
        EXPECT_EQ(dialogs(), before + 1);
        expectPictureSize(run, "Whole screen");
        // 1920 × 1080 in 1280 × 720: the top bar, the background below it, and the 400 × 300 marker
        // window whole at two thirds of its size, wherever GNOME placed it.
        const auto image = lastPicture(run);
        ASSERT_EQ(image.width, 1280);
        EXPECT_TRUE(looksLike(at(image, 300, 8), bar));
        EXPECT_TRUE(looksLike(at(image, 10, 710), background));
        EXPECT_TRUE(looksLike(at(image, 1270, 710), background));
        const auto window = markerIn(image);
        EXPECT_NEAR(window.width(), 267, 4);
        EXPECT_NEAR(window.height(), 200, 4);
        EXPECT_GT(window.pixels, 267u * 200 * 8 / 10);  // the window's own pixels, not a scatter
    }
    const std::string token = storedTokenLine();
    ASSERT_FALSE(token.empty());

    AppRun again(token + "\n");
    ASSERT_TRUE(again.picturesOf("Whole screen", 3)) << again.transcript();
    EXPECT_EQ(dialogs(), before + 1);
    EXPECT_NEAR(markerIn(lastPicture(again)).width(), 267, 4);
}

TEST(GnomeApp, ASharedWindowFillsItsPlaceInThePicturesAlsoAfterARestart) {
    expectMarkerWindowSharedAndRestored("Window");  // GNOME's portal names no window
}

TEST(GnomeApp, TheTopBarsStopEndsTheShareWithANotice) {
    AppRun run("");
    ASSERT_TRUE(run.picturesOf("Whole screen", 2)) << run.transcript();
    ASSERT_TRUE(person("stop"));
    EXPECT_TRUE(run.tablet.waitForEvents("closed", 1, 20s)) << run.transcript();
    EXPECT_TRUE(person("shows 'The desktop stopped the screen sharing.'")) << run.transcript();
}
