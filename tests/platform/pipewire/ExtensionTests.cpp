// The real camera extension seen from PipeWire: GStreamer's pipewiresrc gets its placeholder at
// 30 frames a second and, while an authorised feeder feeds its sink, the fed frames.
#include "Support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using platform::ChildProcess;
using quillory::test::Consumer;
using quillory::test::isFed;
using quillory::test::isPlaceholder;
using quillory::test::waitFor;

namespace {

// A consumer opens the camera once it is listed, as a meeting application does.
class CameraExtensionOnPipeWire : public testing::Test {
protected:
    // The extension is a member of the fixture, so it is already starting when this runs. A failed
    // assertion here skips the test body, which means each test can rely on the camera being
    // listed.
    void SetUp() override {
        const auto names = quillory::test::videoSourceNames("Quillory Camera", 10s);
        ASSERT_NE(std::find(names.begin(), names.end(), "Quillory Camera"), names.end())
            << "GstDeviceMonitor does not list the camera; Video/Source devices: " << testing::PrintToString(names);
    }

    // Every test gets a fixture, and so an extension process, of its own. Its error output is
    // captured because the tests require it to stay empty.
    ChildProcess extension{{EXTENSION_PATH}, {.captureStderr = true}};
};

}  // namespace

TEST_F(CameraExtensionOnPipeWire, PipewiresrcGetsThePlaceholderAtThirtyASecondAgainAfterAConsumerLeft) {
    for (int round = 0; round < 2; ++round) {
        Consumer consumer;
        auto first = consumer.next(10s);
        ASSERT_TRUE(first) << "consumer " << round + 1 << " got no frame";
        EXPECT_TRUE(isPlaceholder(*first));
        int count = 0;
        auto last = first->arrival;
        // Time is taken from the frames' arrival stamps. The first frame sets the start and is not
        // counted, so count is the number of intervals: 60 further frames over 2 seconds give 30 a
        // second.
        while (last - first->arrival < 2s) {
            auto frame = consumer.next(2s);
            ASSERT_TRUE(frame) << "frames stopped after " << count;
            // The picture is checked on further frames 0, 15, 30 and so on, about twice a second.
            if (count++ % 15 == 0) {
                EXPECT_TRUE(isPlaceholder(*frame));
            }
            last = frame->arrival;
        }
        const double rate = count / std::chrono::duration<double>(last - first->arrival).count();
        // The bounds are 30 a second give or take a fifth, which leaves room for scheduling
        // jitter.
        EXPECT_GT(rate, 24.0);
        EXPECT_LT(rate, 36.0);
    }
    EXPECT_EQ(extension.errors(), "") << "the extension writes no log";
}

TEST_F(CameraExtensionOnPipeWire, AnAuthorisedFeedersFramesReplaceThePlaceholderUntilItStops) {
    Consumer consumer;
    ASSERT_TRUE(waitFor(consumer, isPlaceholder, 10s)) << "no placeholder before feeding";
    {
        // The feeder lives only in this block, and leaving it ends the feeding. The consumer was
        // opened outside, so one unbroken stream sees the change to fed frames and back.
        ChildProcess feeder({FEEDER_PATH});
        ASSERT_TRUE(feeder.waitForLine("started", 10s));
        // Frames queued before the feeder took over may still be placeholders. Waiting for the
        // first fed one discards them, so the next 30 can all be required to be fed.
        ASSERT_TRUE(waitFor(consumer, isFed, 5s)) << "the fed frames never reached pipewiresrc";
        int fedFrames = 0;
        for (int i = 0; i < 30; ++i) {
            auto frame = consumer.next(2s);
            ASSERT_TRUE(frame);
            fedFrames += isFed(*frame);
        }
        EXPECT_EQ(fedFrames, 30) << "only fed frames while the feeder feeds";
    }
    EXPECT_TRUE(waitFor(consumer, isPlaceholder, 5s)) << "the placeholder did not come back";
    EXPECT_EQ(extension.errors(), "");
}

// The README's GStreamer command, as written there, reads the camera through the session
// manager's own linking: 30 frames, then it ends by itself (the frame count added to end it).
TEST_F(CameraExtensionOnPipeWire, TheReadmesCommandShowsTheCamera) {
    const char* source = std::getenv("QUILLORY_SOURCE_DIR");
    ASSERT_TRUE(source);
    std::ifstream readme(std::string(source) + "/README.md");
    const std::string text((std::istreambuf_iterator<char>(readme)), {});
    // A set, so a command the README repeats runs once.
    std::set<std::string> commands;
    // The search includes the opening backtick, so only commands set as inline code are found.
    // With backticks at 10 and 50, the text taken is the 39 characters from 11 on.
    for (std::size_t at = 0; (at = text.find("`gst-launch-1.0 pipewiresrc", at)) != std::string::npos;) {
        const auto end = text.find('`', at + 1);
        ASSERT_NE(end, std::string::npos);
        commands.insert(text.substr(at + 1, end - at - 1));
        // Continuing behind the closing backtick keeps it from being read as the opening of
        // another command.
        at = end + 1;
    }
    ASSERT_FALSE(commands.empty()) << "the README names no gst-launch command";
    for (const auto& command : commands) {
        SCOPED_TRACE(command);
        std::vector<std::string> argv;
        std::istringstream words(command);
        // Words are split at white space with no shell in between, so quotes in a README command
        // would reach the program as they stand.
        for (std::string word; words >> word;) {
            argv.push_back(word);
            // The property has to follow its element's name directly. It makes the source end the
            // stream after 30 frames, so the program exits by itself within the 20 seconds allowed
            // below.
            if (word == "pipewiresrc") argv.push_back("num-buffers=30");
        }
        ChildProcess gst(argv, {.discardStderr = true});
        std::string output;
        EXPECT_EQ(gst.finish(output, 20s), 0) << "it never got its frames:\n" << output;
    }
}

// Last: it replaces the sandbox's PipeWire with one of its own.
TEST_F(CameraExtensionOnPipeWire, ComesBackWhenPipeWireRestartsUnderIt) {
    ASSERT_TRUE(std::getenv("QUILLORY_PIPEWIRE_PID")) << "run with --pipewire";
    {
        // This consumer is closed before the daemon stops; the one after the restart is a new
        // connection.
        Consumer consumer;
        ASSERT_TRUE(waitFor(consumer, isPlaceholder, 10s)) << "no placeholder before the restart";
    }
    ASSERT_TRUE(quillory::test::stopSandboxPipeWire(10s));
    // The handles stay in scope to the end of the test, since the new daemons have to outlive the
    // last consumer.
    auto pipewire = quillory::test::daemon("pipewire");
    // WirePlumber is a client of PipeWire, so the daemon must be reachable before it starts.
    ASSERT_TRUE(quillory::test::waitForPipeWire(10s)) << "the new PipeWire did not start";
    auto wireplumber = quillory::test::daemon("wireplumber");
    // The extension process was never restarted, so finding the camera again shows that it
    // reconnected by itself.
    const auto names = quillory::test::videoSourceNames("Quillory Camera", 10s);
    ASSERT_NE(std::find(names.begin(), names.end(), "Quillory Camera"), names.end()) << "the node did not come back";
    Consumer consumer;
    EXPECT_TRUE(waitFor(consumer, isPlaceholder, 10s)) << "no placeholder after the restart";
    EXPECT_EQ(extension.errors(), "");
}
