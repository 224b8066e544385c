// "Quillory Camera" as programs that only speak V4L2 see it through pw-v4l2, and as meeting
// applications that open and close the camera again and again see it.
#include "Support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

using namespace std::chrono_literals;
using quillory::test::ChildProcess;
using quillory::test::Consumer;

namespace {

constexpr std::size_t frameBytes = 1280 * 720 * 4;

class MeetingClients : public testing::Test {
protected:
    void SetUp() override {
        const auto names = quillory::test::videoSourceNames("Quillory Camera", 10s);
        ASSERT_NE(std::find(names.begin(), names.end(), "Quillory Camera"), names.end())
            << "the camera is not listed; Video/Source devices: " << testing::PrintToString(names);
    }

    // The frames ffmpeg reads from /dev/video0 through pw-v4l2, as 'BGRA' 1280 × 720. Nothing of
    // /dev needs to exist: pw-v4l2 answers for the device from PipeWire's nodes.
    std::vector<Consumer::Frame> readThroughV4l2(int count) {
        ChildProcess ffmpeg({"pw-v4l2", "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "v4l2",
                             "-i", "/dev/video0", "-frames:v", std::to_string(count), "-f", "rawvideo", "-pix_fmt",
                             "bgra", "pipe:1"},
                            {.captureStderr = true});
        std::string output;
        const auto status = ffmpeg.finish(output, 30s);
        EXPECT_EQ(status, 0) << ffmpeg.errors();
        EXPECT_EQ(output.size(), frameBytes * std::size_t(count)) << ffmpeg.errors();
        std::vector<Consumer::Frame> frames;
        for (std::size_t at = 0; at + frameBytes <= output.size(); at += frameBytes) {
            Consumer::Frame frame;
            frame.pixels.assign(output.begin() + std::ptrdiff_t(at), output.begin() + std::ptrdiff_t(at + frameBytes));
            frame.width = 1280;
            frame.height = 720;
            frames.push_back(std::move(frame));
        }
        return frames;
    }

    ChildProcess extension{{EXTENSION_PATH}, {.captureStderr = true}};
};

}  // namespace

TEST_F(MeetingClients, AV4l2ProgramReadsThePlaceholderAndThenTheFedFrames) {
    const auto placeholder = readThroughV4l2(5);
    ASSERT_EQ(placeholder.size(), 5u);
    for (const auto& frame : placeholder) EXPECT_TRUE(quillory::test::isPlaceholder(frame));

    ChildProcess feeder({FEEDER_PATH, "--hold"});
    ASSERT_TRUE(feeder.waitForLine("started", 10s));
    // The extension switches to the fed frames on the feeder's first one: wait for it there.
    {
        Consumer watcher;
        ASSERT_TRUE(quillory::test::waitFor(watcher, quillory::test::isFed, 10s)) << "the feeder's frames never came";
    }
    const auto fed = readThroughV4l2(5);
    ASSERT_EQ(fed.size(), 5u);
    for (const auto& frame : fed) EXPECT_TRUE(quillory::test::isFed(frame));
    EXPECT_EQ(extension.errors(), "") << "the extension writes no log";
}

// A source that suspends slowly when its last consumer leaves can hang the next one to come.
TEST_F(MeetingClients, TenConsumersThatComeAndGoBackToBackEachGetFrames) {
    for (int n = 1; n <= 10; ++n) {
        const auto start = std::chrono::steady_clock::now();
        Consumer consumer;
        ASSERT_TRUE(consumer.started()) << "consumer " << n;
        auto first = consumer.next(10s);
        ASSERT_TRUE(first) << "consumer " << n << " got no frame";
        EXPECT_TRUE(quillory::test::isPlaceholder(*first)) << "consumer " << n;
        ASSERT_TRUE(consumer.next(5s)) << "consumer " << n << " got one frame only";
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(first->arrival - start);
        std::printf("consumer %d: first frame after %lld ms\n", n, static_cast<long long>(waited.count()));
    }
    EXPECT_EQ(extension.errors(), "");
}
