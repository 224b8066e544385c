// A pen on a tablet's browser reaches the meeting: a stroke drawn on the stand-in's draw page in
// Chromium shows in "Quillory Camera"'s frames while the pen is still down, over the webcam.
#include "PenToCamera.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(PenToCamera, AStrokeShowsInTheCameraWhileItIsDrawn) {
    quillory::testing::PenToCamera path(std::filesystem::path(std::getenv("QUILLORY_SANDBOX")));
    ASSERT_EQ(path.start(), "");
    path.press("Colour #1e88e5");
    path.press("Width 24");
    path.pen("mousePressed", 300, 200, 0.6);
    for (int x = 310; x <= 500; x += 10) path.pen("mouseMoved", x, 200, 0.6);
    EXPECT_TRUE(path.frameShows(400, 200, 0x1e, 0x88, 0xe5, 10s)) << "the stroke, before the pen lifts";
    EXPECT_TRUE(path.frameShows(400, 400, 255, 0, 0, 1s)) << "the webcam around it";
    path.pen("mouseReleased", 500, 200, 0);
    path.press("Clear");
    EXPECT_TRUE(path.frameShows(400, 200, 255, 0, 0, 10s)) << "the webcam again once cleared";
    path.stop();
}
