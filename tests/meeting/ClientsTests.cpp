// "Quillory Camera" as programs that only speak V4L2 see it through pw-v4l2, and as meeting
// applications that open and close the camera again and again see it.
#include "Support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <thread>

using namespace std::chrono_literals;
using platform::ChildProcess;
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
    std::vector<Consumer::Frame> readThroughV4l2(int count, std::map<std::string, std::string> environment = {}) {
        ChildProcess ffmpeg({"pw-v4l2", "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "v4l2",
                             "-i", "/dev/video0", "-frames:v", std::to_string(count), "-f", "rawvideo", "-pix_fmt",
                             "bgra", "pipe:1"},
                            {.environment = std::move(environment), .captureStderr = true});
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

// What `pw-cli info` says of the node named `name`, once it has one.
std::optional<std::string> nodeInfo(const std::string& name, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        ChildProcess info({"pw-cli", "info", name});
        std::string output;
        if (info.finish(output, 5s) == 0 && output.find("node.name") != std::string::npos) return output;
        std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

// The camera's node serial, as pw-v4l2 takes it in PIPEWIRE_V4L2_TARGET (a new one whenever the
// node comes anew), or empty.
std::string cameraSerial() {
    const auto info = nodeInfo("quillory-camera", 10s).value_or("");
    const std::string key = "object.serial = \"";
    const auto at = info.find(key);
    if (at == std::string::npos) return {};
    const auto start = at + key.size();
    return info.substr(start, info.find('"', start) - start);
}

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

TEST_F(MeetingClients, AV4l2ProgramPicksTheCameraAmongOthersByItsSerial) {
    // Another camera, a red one, as a machine with a webcam has.
    ChildProcess webcam({"gst-launch-1.0", "-q", "videotestsrc", "pattern=red", "!",
                         "video/x-raw,format=BGRA,width=1280,height=720,framerate=30/1", "!", "pipewiresink",
                         "mode=provide",
                         "stream-properties=props,media.class=Video/Source,media.role=Camera,node.name=test-webcam"});
    ASSERT_TRUE(nodeInfo("test-webcam", 10s)) << "the other camera did not come";
    const auto serial = cameraSerial();
    ASSERT_NE(serial, "");
    const auto frames = readThroughV4l2(2, {{"PIPEWIRE_V4L2_TARGET", serial}});
    ASSERT_EQ(frames.size(), 2u);
    for (const auto& frame : frames) EXPECT_TRUE(quillory::test::isPlaceholder(frame));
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
