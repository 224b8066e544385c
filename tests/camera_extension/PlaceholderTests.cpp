#include "Fixture.h"

#include "platform/graphics/BitmapContext.h"

namespace media = platform::media;
using platform::graphics::BitmapContext;

namespace {

struct Pixel {
    int b, g, r, a;
};

// Reads the placeholder as the memory holds it: row 0 is the first row of memory.
class Picture {
public:
    explicit Picture(media::PixelBuffer& buffer) : buffer_(buffer) {
        buffer_.lockBaseAddress(media::PixelBuffer::LockFlags::readOnly);
    }
    ~Picture() { buffer_.unlockBaseAddress(media::PixelBuffer::LockFlags::readOnly); }
    Pixel at(int x, int row) const {
        const std::uint8_t* p = buffer_.baseAddress() + row * buffer_.bytesPerRow() + x * 4;
        return {p[0], p[1], p[2], p[3]};
    }
    bool bright(int x, int row) const { return at(x, row).r > 128; }
    // Bright pixels in rows [first, last).
    int inkIn(int first, int last) const {
        int n = 0;
        for (int row = first; row < last; ++row)
            for (int x = 0; x < buffer_.width(); ++x) n += bright(x, row);
        return n;
    }
    // Leftmost and rightmost bright columns in rows [first, last).
    std::pair<int, int> inkColumns(int first, int last) const {
        int left = buffer_.width(), right = -1;
        for (int row = first; row < last; ++row)
            for (int x = 0; x < buffer_.width(); ++x)
                if (bright(x, row)) left = std::min(left, x), right = std::max(right, x);
        return {left, right};
    }

private:
    media::PixelBuffer& buffer_;
};

double widthOf(const char* text, double points) {
    return BitmapContext::TextLine::make(text, BitmapContext::Font::systemUI(points), BitmapContext::Color::gray(1, 1))
        ->typographicWidth();
}

}  // namespace

TEST_F(ExtensionFixture, PlaceholderIsASlateWithTitleAndInstructionCentredAndUpright) {
    ASSERT_TRUE(device().placeholder);
    auto& buffer = *device().placeholder;
    ASSERT_EQ(buffer.width(), 1280);
    ASSERT_EQ(buffer.height(), 720);
    Picture picture(buffer);

    // Background RGB 0.08, 0.09, 0.11, opaque, in blue-green-red-alpha order.
    for (auto [x, row] : {std::pair{0, 0}, {1279, 0}, {0, 719}, {1279, 719}, {640, 100}, {640, 650}}) {
        const Pixel p = picture.at(x, row);
        EXPECT_NEAR(p.b, 28, 1);
        EXPECT_NEAR(p.g, 23, 1);
        EXPECT_NEAR(p.r, 20, 1);
        EXPECT_EQ(p.a, 255);
    }

    // Title baseline on row 350 from the top, instruction on row 410: their ink sits above.
    const int titleAbove = picture.inkIn(305, 350), titleBelow = picture.inkIn(351, 365);
    const int instructionAbove = picture.inkIn(385, 410), instructionBelow = picture.inkIn(411, 420);
    EXPECT_GT(titleAbove, 2000);
    EXPECT_GT(titleAbove, 5 * titleBelow) << "the title reads upright";
    EXPECT_GT(instructionAbove, 600);
    EXPECT_GT(instructionAbove, 4 * instructionBelow);
    EXPECT_EQ(picture.inkIn(0, 290), 0);
    EXPECT_EQ(picture.inkIn(430, 720), 0);

    // Centred on the typographic width: a line of width w starts at (W - w) / 2.
    const double title = widthOf("Quillory Camera", 54);
    const auto [titleLeft, titleRight] = picture.inkColumns(300, 365);
    EXPECT_GE(titleLeft, (1280 - title) / 2 - 1);
    EXPECT_LE(titleLeft, (1280 - title) / 2 + 8) << "only the first glyph's side bearing";
    EXPECT_LE(titleRight, (1280 + title) / 2 + 1);
    const double instruction = widthOf("Open Quillory for Mac and turn on the camera", 28);
    const auto [instructionLeft, instructionRight] = picture.inkColumns(380, 420);
    EXPECT_GE(instructionLeft, (1280 - instruction) / 2 - 1);
    EXPECT_LE(instructionLeft, (1280 - instruction) / 2 + 6);
    EXPECT_LE(instructionRight, (1280 + instruction) / 2 + 1);

    // The instruction is 70 % white over the slate; the title fully white.
    int brightestInstruction = 0, brightestTitle = 0;
    for (int x = instructionLeft; x <= instructionRight; ++x)
        for (int row = 385; row < 410; ++row) brightestInstruction = std::max(brightestInstruction, picture.at(x, row).r);
    for (int x = titleLeft; x <= titleRight; ++x)
        for (int row = 305; row < 350; ++row) brightestTitle = std::max(brightestTitle, picture.at(x, row).r);
    EXPECT_NEAR(brightestInstruction, 0.7 * 255 + 0.3 * 20, 4);
    EXPECT_GE(brightestTitle, 250);
}

TEST_F(ExtensionFixture, PlaceholderStaysCentredForAnyBufferSize) {
    device().bufferPool = media::PixelBufferPool::create({640, 480, media::PixelBuffer::formatType32BGRA});
    auto small = device().makePlaceholder();
    ASSERT_TRUE(small);
    Picture picture(*small);
    // Baselines at rows 480 - (240 + 10) = 230 and 480 - (240 - 50) = 290.
    EXPECT_GT(picture.inkIn(190, 230), 1000);
    EXPECT_GT(picture.inkIn(265, 290), 300);
    const auto [left, right] = picture.inkColumns(185, 245);
    EXPECT_NEAR((left + right) / 2.0, 320, 6);

    device().bufferPool = nullptr;
    EXPECT_FALSE(device().makePlaceholder()) << "no pool, no picture";
}

TEST_F(ExtensionFixture, PlaceholderNeedsABufferFromThePool) {
    // The pool's threshold of five: once five buffers are out, no picture can be made.
    std::vector<std::shared_ptr<media::PixelBuffer>> held;
    while (auto buffer = device().bufferPool->createPixelBuffer(*device().bufferAux).buffer) held.push_back(buffer);
    EXPECT_EQ(held.size(), 4u) << "the placeholder holds one";
    EXPECT_FALSE(device().makePlaceholder());
}
