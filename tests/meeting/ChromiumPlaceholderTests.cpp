// Chromium as a meeting web page uses "Quillory Camera" while the app does not feed it: through
// the desktop portal's Camera interface and PipeWire, the placeholder drawn on the page's canvas.
#include "MeetingPage.h"
#include "Support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

using namespace std::chrono_literals;
using platform::ChildProcess;
using quillory::test::CanvasFrame;
using quillory::test::MeetingPage;

namespace {

// A run of rows that hold text (pixels much brighter than the background), and where it lies.
struct Band {
    int top, bottom, left, right;
    int brightest;
};

std::vector<Band> textBands(const CanvasFrame& frame) {
    std::vector<Band> bands;
    bool inside = false;
    for (int y = 0; y < frame.height; ++y) {
        int left = frame.width, right = -1, brightest = 0;
        for (int x = 0; x < frame.width; ++x) {
            const auto p = frame.at(x, y);
            const int luma = (p.r * 3 + p.g * 6 + p.b) / 10;
            if (luma <= 120) continue;
            left = std::min(left, x), right = std::max(right, x), brightest = std::max(brightest, luma);
        }
        if (right < 0) {
            inside = false;
            continue;
        }
        // Glyphs' gaps (between a line's ascenders and descenders) are a few rows at most.
        if (!inside && !bands.empty() && y - bands.back().bottom <= 4) inside = true;
        if (!inside) bands.push_back({y, y, left, right, brightest});
        inside = true;
        auto& band = bands.back();
        band.bottom = y, band.left = std::min(band.left, left), band.right = std::max(band.right, right);
        band.brightest = std::max(band.brightest, brightest);
    }
    return bands;
}

std::string describe(const std::vector<Band>& bands) {
    std::string text;
    for (const auto& b : bands)
        text += "rows " + std::to_string(b.top) + "-" + std::to_string(b.bottom) + " columns " +
                std::to_string(b.left) + "-" + std::to_string(b.right) + " brightest " + std::to_string(b.brightest) + "; ";
    return text;
}

class ChromiumMeeting : public testing::Test {
protected:
    static void SetUpTestSuite() {
        extension = std::make_unique<ChildProcess>(std::vector<std::string>{EXTENSION_PATH},
                                                   ChildProcess::Options{.captureStderr = true});
        page = std::make_unique<MeetingPage>();
        if (page->error().empty())
            std::printf("chromium answered %lld ms after its start\n", static_cast<long long>(page->startup().count()));
    }
    static void TearDownTestSuite() {
        page.reset();
        extension.reset();
    }
    void SetUp() override { ASSERT_EQ(page->error(), ""); }

    static inline std::unique_ptr<ChildProcess> extension;
    static inline std::unique_ptr<MeetingPage> page;
};

}  // namespace

TEST_F(ChromiumMeeting, ListsTheCameraAndDrawsThePlaceholderUprightAndCentred) {
    auto opened = page->openCamera("Quillory Camera");
    ASSERT_TRUE(opened.value("opened", false)) << "the page sees: " << opened.dump();
    EXPECT_EQ(opened["settings"].value("width", 0), 1280);
    EXPECT_EQ(opened["settings"].value("height", 0), 720);
    auto frame = page->grab();
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->width, 1280);
    ASSERT_EQ(frame->height, 720);

    // The background, rgb(0.08, 0.09, 0.11), in the corners.
    for (auto [x, y] : {std::pair{4, 4}, {1275, 4}, {4, 715}, {1275, 715}}) {
        const auto p = frame->at(x, y);
        EXPECT_NEAR(p.r, 20, 8) << x << "," << y;
        EXPECT_NEAR(p.g, 23, 8) << x << "," << y;
        EXPECT_NEAR(p.b, 28, 8) << x << "," << y;
    }
    // Two lines of text, centred: the white title above the middle, the dimmer, smaller line
    // below it. Upside down, the dim line would come first.
    const auto bands = textBands(*frame);
    ASSERT_EQ(bands.size(), 2u) << describe(bands);
    const auto& title = bands[0];
    const auto& hint = bands[1];
    EXPECT_GT(title.brightest, 235) << describe(bands);
    EXPECT_LT(hint.brightest, 215) << describe(bands);
    EXPECT_GT(title.bottom - title.top, hint.bottom - hint.top) << describe(bands);
    EXPECT_LT(title.top + title.bottom, 720) << describe(bands);
    EXPECT_GT(hint.top, 360) << describe(bands);
    for (const auto& band : bands) EXPECT_NEAR((band.left + band.right) / 2.0, 640, 6) << describe(bands);
    page->closeCamera();
    EXPECT_EQ(extension->errors(), "") << "the extension writes no log";
}
