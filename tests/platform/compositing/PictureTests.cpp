/*
 * Renders small in-memory bitmaps through Picture and Context and checks single pixels of the
 * result. A Pixels object owns the bytes; the Bitmap it gives is wrapped in a Picture,
 * transformed, cropped or layered, and rendered into the Canvas of another Pixels. Both views
 * carry a pointer into those bytes, so the Pixels must stay alive until the rendering is done.
 */
#include "platform/compositing/Picture.h"

#include "platform/compositing/testing/PixelMatch.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>

using namespace platform::compositing;

namespace {

using platform::compositing::testing::Pixel;
using platform::compositing::testing::near;

struct Pixels {
    int width, height;
    std::vector<std::uint8_t> bytes;
    Pixels(int w, int h, Pixel fill = {0, 0, 0, 0}) : width(w), height(h), bytes(std::size_t(w) * h * 4) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) set(x, y, fill);
    }
    void set(int x, int y, Pixel p) {
        // Rows are packed without padding, so pixel (x, y) starts at byte (y × width + x) × 4,
        // matching the stride given to the views.
        for (int k = 0; k < 4; ++k) bytes[(std::size_t(y) * width + x) * 4 + k] = std::uint8_t(p[k]);
    }
    Pixel at(int x, int y) const {
        Pixel p;
        for (int k = 0; k < 4; ++k) p[k] = bytes[(std::size_t(y) * width + x) * 4 + k];
        return p;
    }
    Bitmap bitmap() const { return {bytes.data(), width, height, std::size_t(width) * 4}; }
    Canvas canvas() { return {bytes.data(), width, height, std::size_t(width) * 4}; }
};


// Blue comes first, then green, red and alpha, so red is {0, 0, 255, 255}.
const Pixel red{0, 0, 255, 255}, green{0, 255, 0, 255}, blue{255, 0, 0, 255}, white{255, 255, 255, 255};

}  // namespace

TEST(Picture, TransformsComposeAndExtentFollows) {
    Pixels src(100, 50);
    Picture p(src.bitmap());
    EXPECT_EQ(p.extent(), (Rect{0, 0, 100, 50}));
    // The scale applies first: 100×50 becomes 200×150, and only then moves to (-10, 5).
    Picture moved = p.transformed(Transform::scale(2, 3)).transformed(Transform::translation(-10, 5));
    EXPECT_EQ(moved.extent(), (Rect{-10, 5, 200, 150}));
    // Cropping intersects: the picture starts at y = 5, so 45 of the 50 rows are left.
    EXPECT_EQ(moved.cropped({0, 0, 50, 50}).extent(), (Rect{0, 5, 50, 45}));
    EXPECT_THROW(p.transformed(Transform::scale(-1, 1)), std::invalid_argument);
    EXPECT_THROW(Picture(Bitmap{}), std::invalid_argument);
    EXPECT_THROW(Picture(ImageRef{}), std::invalid_argument);
}

// Quadrants of a picture scaled up land where the scale and translation put them, the crop
// keeps only its rectangle, and what nothing covers is transparent.
TEST(Context, ScalesTranslatesCropsAndClearsTheRest) {
    Pixels src(8, 8);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) src.set(x, y, y < 4 ? (x < 4 ? red : green) : (x < 4 ? blue : white));
    // Filled with 9s, so that transparent pixels afterwards show that rendering cleared them.
    Pixels out(100, 60, {9, 9, 9, 9});
    Context context;
    // The 8×8 source becomes 80×40 at (10, 10), covering x 10 to 90 and y 10 to 50; the crop then
    // ends it at y = 45.
    Picture p = Picture(src.bitmap()).transformed(Transform::scale(10, 5)).transformed(Transform::translation(10, 10));
    context.render(p.cropped({0, 0, 90, 45}), out.canvas());
    EXPECT_TRUE(near(out.at(15, 15), red));
    EXPECT_TRUE(near(out.at(85, 15), green));
    EXPECT_TRUE(near(out.at(15, 40), blue));
    EXPECT_TRUE(near(out.at(85, 40), white));
    // These points lie above and left of the picture, right of it, inside it but below the crop
    // (47 ≥ 45), and below everything.
    for (auto [x, y] : std::array<std::pair<int, int>, 4>{{{5, 5}, {95, 20}, {20, 47}, {50, 59}}})
        EXPECT_EQ(out.at(x, y), (Pixel{0, 0, 0, 0})) << x << "," << y;
}

// Source-over with premultiplied alpha: result = ink + camera × (1 − ink alpha), for an ink that is
// scaled (the scratch path) and one that is not (blended straight from its own pixels).
TEST(Context, BlendsInkOverTheCameraWithItsAlpha) {
    Pixels camera(64, 36, {40, 80, 200, 255});
    for (int scale : {1, 2}) {
        // At scale 2 the ink is 32×18 and is enlarged to the camera's 64×36, so both rounds expect
        // the same pixels.
        Pixels ink(64 / scale, 36 / scale, {0, 0, 0, 0});
        for (int y = 0; y < ink.height; ++y)
            for (int x = ink.width / 2; x < ink.width; ++x) ink.set(x, y, {0, 128, 0, 128});
        Pixels out(64, 36);
        Context context;
        Picture inkPicture = Picture(ink.bitmap()).transformed(Transform::scale(scale, scale));
        context.render(inkPicture.compositedOver(Picture(camera.bitmap())), out.canvas());
        EXPECT_TRUE(near(out.at(5, 10), {40, 80, 200, 255})) << "scale " << scale;
        // The ink's alpha of 128 leaves 127/255 of the camera: 80 × 127 / 255 = 39, and with the
        // ink's 128 green comes to 167.
        EXPECT_TRUE(near(out.at(60, 30), {40 * 127 / 255, 128 + 80 * 127 / 255, 200 * 127 / 255, 255}))
            << "scale " << scale;
    }
}

TEST(Context, RejectsAnEmptyCanvasAndTooManyLayers) {
    Pixels src(4, 4);
    Picture p(src.bitmap());
    Context context;
    EXPECT_THROW(context.render(p, Canvas{}), std::invalid_argument);
    // Two pairs make four layers, which is still accepted; a fifth throws.
    Picture four = p.compositedOver(p).compositedOver(p.compositedOver(p));
    EXPECT_THROW(p.compositedOver(four), std::length_error);
}
