// The camera node seen from real PipeWire clients: GStreamer's pipewiresrc and GstDeviceMonitor,
// with the test publisher feeding it synthetic frames.
#include "Support.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace std::chrono_literals;
using platform::ChildProcess;
using quillory::test::bgra;
using quillory::test::Consumer;

namespace {

constexpr auto left = bgra(0x30, 0x90, 0xE0);
constexpr auto right = bgra(0xC0, 0x40, 0x10);

// The publisher's picture, right side up and at the right stride: quadrants and the frame number.
void expectPublisherPicture(const Consumer::Frame& frame) {
    ASSERT_EQ(frame.width, 1280u);
    ASSERT_EQ(frame.height, 720u);
    EXPECT_EQ(frame.pixel(100, 100), left);
    EXPECT_EQ(frame.pixel(1279, 359), right);
    EXPECT_EQ(frame.pixel(1000, 100), right);
    EXPECT_EQ(frame.pixel(100, 600), right);
    EXPECT_EQ(frame.pixel(1279, 719), left);
}

// Reads frames for about two seconds; returns how many came a second, checking the pictures and,
// when they are numbered, their order.
double readFrames(Consumer& consumer, bool numbered = true) {
    auto first = consumer.next(10s);
    EXPECT_TRUE(first) << "no frame reached pipewiresrc";
    if (!first) return 0;
    expectPublisherPicture(*first);
    auto previous = *first;
    int count = 0;
    while (previous.arrival - first->arrival < 2s) {
        auto frame = consumer.next(2s);
        EXPECT_TRUE(frame) << "frames stopped after " << count;
        if (!frame) break;
        if (numbered) {
            EXPECT_GT(frame->number(), previous.number()) << "a frame came twice or out of order";
        }
        if (count % 10 == 0) expectPublisherPicture(*frame);
        previous = std::move(*frame);
        ++count;
    }
    return count / std::chrono::duration<double>(previous.arrival - first->arrival).count();
}

struct Summary {
    unsigned long delivered = 0, queued = 0, busy = 0, idle = 0, unsupported = 0, held = 0;
};

Summary stopPublisher(ChildProcess& publisher) {
    EXPECT_EQ(publisher.stop(), 0);
    Summary s;
    while (auto line = publisher.readLine(2s)) {
        if (std::sscanf(line->c_str(), "sent delivered=%lu queued=%lu busy=%lu idle=%lu unsupported=%lu held=%lu",
                        &s.delivered, &s.queued, &s.busy, &s.idle, &s.unsupported, &s.held) == 6)
            return s;
    }
    ADD_FAILURE() << "the publisher printed no summary";
    return s;
}

}  // namespace

// How a frame's memory can be laid out: rows as PipeWire wants them or padded rows at an offset
// into the file; in sealed memory (mapped) or in memory that may shrink (read with pread); one
// unchanging picture (the placeholder's case: copied once per PipeWire buffer); frames handed over
// with a keep-alive and copied on PipeWire's data thread (the extension's case).
struct Layout {
    const char* name;
    const char* stride;
    const char* offset;
    bool sealed;
    bool unchanging = false;
    bool held = false;
};

class CameraNodeLayout : public testing::TestWithParam<Layout> {};

TEST_P(CameraNodeLayout, PipewiresrcGetsThePublishedFramesAtThirtyASecond) {
    std::vector<std::string> command{quillory::test::publisherPath(), "--stride", GetParam().stride, "--offset",
                                     GetParam().offset};
    if (!GetParam().sealed) command.push_back("--unsealed");
    if (GetParam().unchanging) command.push_back("--unchanging");
    if (GetParam().held) command.push_back("--held");
    ChildProcess publisher(command, {.captureStderr = true});
    ASSERT_TRUE(publisher.waitForLine("state published", 10s));
    {
        Consumer consumer;
        ASSERT_TRUE(consumer.started());
        const double rate = readFrames(consumer, !GetParam().unchanging);
        EXPECT_GT(rate, 24.0);
        EXPECT_LT(rate, 36.0);
    }
    const auto summary = stopPublisher(publisher);
    EXPECT_GT(summary.delivered + summary.queued, 50u);
    EXPECT_EQ(summary.unsupported, 0u);
    EXPECT_EQ(publisher.errors(), "") << "the node must not log";
}

INSTANTIATE_TEST_SUITE_P(Rows, CameraNodeLayout,
                         testing::Values(Layout{"packed", "5120", "0", true}, Layout{"padded", "5376", "12288", true},
                                         Layout{"packedUnsealed", "5120", "0", false},
                                         Layout{"paddedUnsealed", "5376", "12288", false},
                                         Layout{"unchanging", "5376", "12288", true, true},
                                         Layout{"held", "5120", "0", true, false, true},
                                         Layout{"heldUnchanging", "5120", "0", true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CameraNode, ASecondConsumerAfterTheFirstLeftGetsFramesAndWithoutConsumersNothingIsCopied) {
    ChildProcess publisher({quillory::test::publisherPath()});
    ASSERT_TRUE(publisher.waitForLine("state published", 10s));
    std::this_thread::sleep_for(500ms);
    for (int round = 0; round < 2; ++round) {
        Consumer consumer;
        auto first = consumer.next(10s);
        ASSERT_TRUE(first) << "consumer " << round + 1 << " got no frame";
        expectPublisherPicture(*first);
        for (int i = 0; i < 15; ++i) ASSERT_TRUE(consumer.next(2s)) << "consumer " << round + 1;
    }
    ASSERT_TRUE(publisher.waitForLine("state published", 10s)) << "the node stays streaming with nobody linked";
    std::this_thread::sleep_for(500ms);
    const auto summary = stopPublisher(publisher);
    // Half a second before, half a second after, at 30 frames a second: frames with nobody to take them.
    EXPECT_GE(summary.idle, 20u);
    EXPECT_GE(summary.delivered, 32u);
}

TEST(CameraNode, DeviceMonitorListsItAsAVideoSource) {
    ChildProcess publisher({quillory::test::publisherPath()});
    ASSERT_TRUE(publisher.waitForLine("state published", 10s));
    const auto names = quillory::test::videoSourceNames("Quillory Camera", 10s);
    EXPECT_NE(std::find(names.begin(), names.end(), "Quillory Camera"), names.end())
        << "Video/Source devices: " << testing::PrintToString(names);
}
