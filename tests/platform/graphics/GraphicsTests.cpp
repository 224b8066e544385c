/*
 * Checks drawing into a bitmap and the JPEG encoder against the bytes they leave in memory.
 * Pictures are built by hand as four bytes a pixel, blue first, encoded, decoded again and
 * compared. The later tests hold an encoder that has already coded a picture against the one-shot
 * encodeJPEG, which brings no earlier picture with it. Those comparisons are byte for byte, while
 * pixels that went through JPEG are compared within a tolerance because the coding is lossy.
 */
#include "platform/graphics/BitmapContext.h"
#include "platform/graphics/Graphics.h"

#include <gtest/gtest.h>

using namespace platform::graphics;

TEST(BitmapContext, DrawsWithTheOriginAtTheLowerLeft) {
    auto bitmap = BitmapContext::create(64, 32, BitmapContext::Format::rgbSkipLast);
    ASSERT_TRUE(bitmap);
    bitmap->setFillColor(BitmapContext::Color::rgb(0, 0, 1, 1));
    bitmap->fillRect({0, 0, 64, 32});
    bitmap->setFillColor(BitmapContext::Color::rgb(1, 0, 0, 1));
    bitmap->fillRect({0, 0, 16, 8});  // the lower-left corner
    const auto* pixels = bitmap->data();
    // Rows are counted in memory order, from the top, while fillRect counts from the bottom. The
    // red rectangle's y of 0 to 8 in a bitmap 32 high is therefore memory rows 24 to 31, so row 30
    // is red and row 2 stays blue.
    auto at = [&](int x, int yFromTop) { return pixels + yFromTop * bitmap->bytesPerRow() + x * 4; };
    EXPECT_EQ(at(2, 30)[2], 255);  // red near the bottom row in memory
    EXPECT_EQ(at(2, 30)[0], 0);
    EXPECT_EQ(at(2, 2)[0], 255);  // blue at the top
    EXPECT_EQ(at(2, 2)[2], 0);
}

TEST(JPEG, EncodesBGRXFromStridedRowsAndRejectsBadInput) {
    const int width = 40, height = 20;
    // Each row holds 160 bytes of pixels and 16 of padding, so an encoder that took the rows as
    // packed would drift further off with every row.
    const std::size_t stride = width * 4 + 16;
    std::vector<std::uint8_t> pixels(stride * height, 0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            auto* p = &pixels[y * stride + x * 4];
            p[0] = 10, p[1] = 120, p[2] = 240, p[3] = 0;  // the fourth byte is ignored
        }
    JPEGEncoder encoder;
    // The second round hands the same encoder an unchanged picture, which must still give a
    // complete JPEG.
    for (int round = 0; round < 2; ++round) {
        auto jpeg = encoder.encode(pixels.data(), width, height, stride, 0.6);
        ASSERT_TRUE(jpeg);
        ASSERT_GE(jpeg->size(), 4u);
        EXPECT_EQ((*jpeg)[0], 0xFF);
        EXPECT_EQ((*jpeg)[1], 0xD8);
        auto decoded = decodeJPEG(*jpeg);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->width, width);
        EXPECT_EQ(decoded->height, height);
        EXPECT_NEAR(decoded->bgra[0], 10, 6);
        EXPECT_NEAR(decoded->bgra[1], 120, 6);
        EXPECT_NEAR(decoded->bgra[2], 240, 6);
    }
    EXPECT_FALSE(encoder.encode(nullptr, width, height, stride));
    EXPECT_FALSE(encoder.encode(pixels.data(), 0, height, stride));
    // A stride of 80 bytes cannot hold the 160 bytes of a row.
    EXPECT_FALSE(encoder.encode(pixels.data(), width, height, width * 2));
    EXPECT_FALSE(decodeJPEG({1, 2, 3}));
    EXPECT_FALSE(BitmapContext::create(0, 10, BitmapContext::Format::bgraPremultiplied));
}

// A reused encoder codes again only the bands of 16 rows that changed; what it returns must be the
// very bytes a fresh encoder gives for the same picture, and decode to the picture.
TEST(JPEG, ReusedEncoderGivesTheBytesOfAFreshOne) {
    struct Case {
        const char* name;
        int width, height;
        // The change from the picture before: rows and columns, from the top left.
        int x, y, w, h;
    };
    // The edges matter most here: a height of 721 is 45 bands of 16 rows and one row more, so
    // changing row 720 touches a last band that is a single row high.
    const Case cases[] = {
        {"one band in the middle", 1280, 720, 600, 300, 40, 8},
        {"across two bands", 1280, 720, 100, 250, 200, 20},
        {"the first row", 1280, 720, 0, 0, 1280, 1},
        {"the last row of a height that ends mid-band", 1278, 721, 1000, 720, 10, 1},
        {"the last column of an odd width", 333, 200, 332, 90, 1, 30},
        {"everything", 640, 360, 0, 0, 640, 360},
        {"the smallest picture the stream makes", 2, 2, 1, 1, 1, 1},
        {"a single pixel", 1, 1, 0, 0, 1, 1},
        {"nothing", 640, 360, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t stride = std::size_t(c.width) * 4;
        std::vector<std::uint8_t> pixels(stride * c.height);
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                auto* p = &pixels[y * stride + x * 4];
                p[0] = std::uint8_t(x * 3), p[1] = std::uint8_t(y * 5), p[2] = std::uint8_t((x ^ y) * 7);
            }
        JPEGEncoder reused;
        ASSERT_TRUE(reused.encode(pixels.data(), c.width, c.height, stride, 0.6));
        // Flipping the top bit moves green by 128, too much for the coding to round away. An empty
        // rectangle skips the loop and leaves the picture as it was.
        for (int y = c.y; y < c.y + c.h; ++y)
            for (int x = c.x; x < c.x + c.w; ++x) pixels[y * stride + x * 4 + 1] ^= 0x80;
        const auto again = reused.encode(pixels.data(), c.width, c.height, stride, 0.6);
        const auto fresh = encodeJPEG(pixels.data(), c.width, c.height, stride, 0.6);
        ASSERT_TRUE(again && fresh);
        EXPECT_TRUE(*again == *fresh) << again->size() << " bytes against " << fresh->size();
        const auto decoded = decodeJPEG(*again);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->width, c.width);
        EXPECT_EQ(decoded->height, c.height);
    }
}

// Every byte is 0x40 throughout, so the pixels never differ between calls; only the width, then
// the quality, then the height does. Going from 100 rows to 99 shortens the last band from 4 rows
// to 3, so nothing kept from the call before may be used.
TEST(JPEG, ReusedEncoderStartsAfreshOnAnotherSizeOrQuality) {
    std::vector<std::uint8_t> pixels(std::size_t(200) * 100 * 4, 0x40);
    JPEGEncoder reused;
    ASSERT_TRUE(reused.encode(pixels.data(), 200, 100, 800, 0.6));
    EXPECT_EQ(*reused.encode(pixels.data(), 100, 100, 800, 0.6), *encodeJPEG(pixels.data(), 100, 100, 800, 0.6));
    EXPECT_EQ(*reused.encode(pixels.data(), 100, 100, 800, 0.9), *encodeJPEG(pixels.data(), 100, 100, 800, 0.9));
    EXPECT_EQ(*reused.encode(pixels.data(), 100, 99, 800, 0.9), *encodeJPEG(pixels.data(), 100, 99, 800, 0.9));
}
