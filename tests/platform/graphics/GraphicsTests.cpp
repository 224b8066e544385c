#include "platform/graphics/Graphics.h"

#include <gtest/gtest.h>

using namespace platform::graphics;

TEST(Bitmap, DrawsWithTheOriginAtTheLowerLeft) {
    auto bitmap = Bitmap::make(64, 32, Bitmap::Format::rgbSkipLast);
    ASSERT_TRUE(bitmap);
    bitmap->fill({0, 0, 64, 32}, {0, 0, 1});
    bitmap->fill({0, 0, 16, 8}, {1, 0, 0});  // the lower-left corner
    const auto* pixels = bitmap->pixels();
    auto at = [&](int x, int yFromTop) { return pixels + yFromTop * bitmap->bytesPerRow() + x * 4; };
    EXPECT_EQ(at(2, 30)[2], 255);  // red near the bottom row in memory
    EXPECT_EQ(at(2, 30)[0], 0);
    EXPECT_EQ(at(2, 2)[0], 255);  // blue at the top
    EXPECT_EQ(at(2, 2)[2], 0);
}

TEST(JPEG, EncodesBGRXFromStridedRowsAndRejectsBadInput) {
    const int width = 40, height = 20;
    const std::size_t stride = width * 4 + 16;
    std::vector<std::uint8_t> pixels(stride * height, 0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            auto* p = &pixels[y * stride + x * 4];
            p[0] = 10, p[1] = 120, p[2] = 240, p[3] = 0;  // the fourth byte is ignored
        }
    JPEGEncoder encoder;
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
    EXPECT_FALSE(encoder.encode(pixels.data(), width, height, width * 2));
    EXPECT_FALSE(decodeJPEG({1, 2, 3}));
    EXPECT_FALSE(Bitmap::make(0, 10, Bitmap::Format::bgraPremultiplied));
}
