// Turning the camera off and on again, many times, with real processes: a PipeWire webcam (its
// test source, marked as a camera as a real webcam's node is), the extension
// installed and started by the activation, and a PipeWire reader of "Quillory Camera", as a
// meeting application reads it. Every round, the webcam's colour must reach the reader.
#include "InstalledExtension.h"
#include "LocalPageServer.h"
#include "Support.h"
#include "VirtualCamera.h"

#include "platform/avcapture/linux/GstCaptureSystem.h"
#include "platform/dispatch/linux/QtMainQueue.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using quillory::test::Consumer;
using quillory::testing::runEventsUntil;

namespace {

// The webcam's SMPTE bars, as BGRA: green in the middle, blue at the right.
bool isWebcam(const Consumer::Frame& frame) {
    const auto channels = [](std::uint32_t pixel) {
        return std::array<int, 3>{int(pixel >> 8 & 0xFF), int(pixel >> 16 & 0xFF), int(pixel >> 24)};  // r, g, b
    };
    const auto [r1, g1, b1] = channels(frame.pixel(640, 360));
    const auto [r2, g2, b2] = channels(frame.pixel(1200, 100));
    return r1 < 60 && g1 > 150 && b1 < 60 && r2 < 60 && g2 < 60 && b2 > 150;
}

// Reads frames while the main queue turns, until one is `wanted`.
bool readUntil(Consumer& reader, bool (*wanted)(const Consumer::Frame&), std::chrono::milliseconds timeout) {
    return runEventsUntil(
        [&] {
            auto frame = reader.next(10ms);
            return frame && wanted(*frame);
        },
        timeout);
}

}  // namespace

TEST(CameraOffOn, TheWebcamReachesAPipeWireReaderAfterEveryTurnOn) {
    // PipeWire's own test source, made a camera as a real webcam's node is. (GStreamer's
    // pipewiresink in provide mode is no webcam for this: once a reader has left, a new one often
    // gets no frame from it at all, also in a process of its own.)
    platform::ChildProcess webcam({"pw-cli", "create-node", "adapter",
                                   "{ factory.name=videotestsrc library.name=videotestsrc/libspa-videotestsrc "
                                   "node.name=test-webcam node.description=Webcam media.class=Video/Source "
                                   "media.role=Camera object.linger=true }"});
    ASSERT_EQ(webcam.wait(10s), 0);
    quillory::testing::InstalledExtension installation{fs::path(std::getenv("QUILLORY_SANDBOX")) / "prefix",
                                                       EXTENSION_EXECUTABLE};
    auto main = std::make_shared<platform::dispatch::QtMainQueue>();
    auto camera =
        installation.makeCamera(main, platform::avcapture::makeGstCaptureSystem(), platform::camio::makeHardware());
    camera->installExtension();
    ASSERT_TRUE(runEventsUntil(
        [&] { return camera->install() == VirtualCamera::Install::installed() && !camera->cameras().empty(); }, 20s))
        << "the extension was not started, or the webcam is not listed";
    ASSERT_EQ(camera->cameras().front()->localizedName(), "Webcam");
    camera->setCameraID(camera->cameras().front()->uniqueID());

    Consumer reader;
    ASSERT_TRUE(reader.started());
    ASSERT_TRUE(readUntil(reader, quillory::test::isPlaceholder, 10s)) << "the placeholder while off";
    // Nothing answers on this address: the ink stays empty, and the webcam shows whole.
    const std::string address = "http://127.0.0.1:9/ink";
    int rounds = 0;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        camera->turnOn(address);
        ASSERT_TRUE(runEventsUntil([&] { return camera->running() || camera->error(); }, 20s));
        ASSERT_TRUE(camera->running()) << camera->error().value_or("");
        EXPECT_TRUE(readUntil(reader, isWebcam, 10s)) << "the reader got no frame of the webcam";
        camera->turnOff();
        EXPECT_TRUE(readUntil(reader, quillory::test::isPlaceholder, 10s)) << "the placeholder is not back";
        // Off for a moment of its own each round, as a person clicks.
        runEventsUntil([] { return false; }, std::chrono::milliseconds(round % 4 * 500));
        if (::testing::Test::HasFailure()) break;
        ++rounds;
    }
    EXPECT_EQ(rounds, 20);
}
