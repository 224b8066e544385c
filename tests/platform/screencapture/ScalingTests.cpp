// Scaling again only what changed gives the picture a whole scale gives.
#include "platform/screencapture/core/Scaling.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using platform::screencapture::core::Area;
using platform::screencapture::core::Pixels;
using platform::screencapture::core::rescaleChanged;
using platform::screencapture::core::scaleToFit;

// Holds random bytes packed four to a pixel, with a row stride of width * 4. pixels() points into
// bytes, so the Picture must outlive what it returns, and a byte changed later is seen by the next
// scale.
struct Picture {
    int width, height;
    std::vector<std::uint8_t> bytes;
    Picture(int w, int h, std::mt19937& random) : width(w), height(h), bytes(std::size_t(w) * h * 4) {
        for (auto& b : bytes) b = std::uint8_t(random());
    }
    Pixels pixels() { return {bytes.data(), width, height, std::size_t(width) * 4, 24}; }
};

// Scales a picture into `kept`, changes one area of the source, patches `kept` with
// rescaleChanged, and compares it with a fresh whole scale of the changed source.
TEST(Scaling, RescalingTheChangedAreaMatchesAWholeScale) {
    struct Case {
        const char* what;
        int sourceWidth, sourceHeight;
        Area changed;
    } cases[] = {
        {"a third smaller", 1920, 1080, {700, 300, 200, 150}},
        {"one pixel", 1920, 1080, {1001, 517, 1, 1}},
        {"at the corners", 1920, 1080, {1800, 1000, 300, 300}},
        {"from the origin", 1920, 1080, {0, 0, 33, 21}},
        {"letterboxed", 1000, 1000, {400, 10, 300, 200}},
        {"the same size", 1280, 720, {100, 200, 64, 64}},
        {"larger", 640, 360, {10, 10, 100, 50}},
    };
    constexpr int width = 1280, height = 720;
    // A fixed seed repeats the same pictures on each run, so a failure can be reproduced.
    std::mt19937 random(5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Picture source(c.sourceWidth, c.sourceHeight, random);
        std::vector<std::uint8_t> kept(std::size_t(width) * height * 4), whole(kept.size());
        scaleToFit(source.pixels(), kept.data(), width, height, width * 4);
        // Clips for the writes below: {1800, 1000, 300, 300} becomes 120 by 80 in a 1920 by 1080
        // source. rescaleChanged still gets the unclipped area and has to cope with the overhang
        // itself.
        const Area area = c.changed.intersected({0, 0, c.sourceWidth, c.sourceHeight});
        for (int y = area.y; y < area.y + area.height; ++y)
            for (int x = area.x; x < area.x + area.width; ++x)
                for (int k = 0; k < 4; ++k) source.bytes[(std::size_t(y) * c.sourceWidth + x) * 4 + k] = std::uint8_t(random());
        rescaleChanged(source.pixels(), c.changed, kept.data(), width, height, width * 4);
        scaleToFit(source.pixels(), whole.data(), width, height, width * 4);
        std::size_t differing = 0;
        for (std::size_t i = 0; i < kept.size(); ++i) differing += kept[i] != whole[i];
        EXPECT_EQ(differing, 0u);
        // The source's fourth bytes are random, so 0xff must come from the scaling, bars included.
        // ASSERT stops at the first wrong pixel instead of reporting up to 921,600.
        for (std::size_t i = 3; i < kept.size(); i += 4) ASSERT_EQ(kept[i], 0xff) << "opaque at " << i / 4;
    }
}

}  // namespace
