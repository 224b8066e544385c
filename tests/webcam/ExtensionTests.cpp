// The sink writer and the camera pipeline feeding a real extension process, watched over the real
// transport and by the camera viewer; the pipeline's webcam is a GStreamer test camera.
#include "ExtensionProcess.h"
#include "Pipeline.h"
#include "SinkWriter.h"
#include "platform/avcapture/linux/GstCaptureSystem.h"
#include "platform/avcapture/testing/TestCameras.h"
#include "platform/compositing/testing/PixelMatch.h"
#include "platform/dispatch/testing/ManualQueue.h"

#include <sys/stat.h>

#include <array>
#include <thread>

using namespace webcam_testing;
using platform::compositing::testing::near;
using platform::media::PixelBuffer;

namespace {

// A frame whose every pixel is (tag, 255 − tag, 77, 255): the watcher tells frames apart by it.
std::shared_ptr<PixelBuffer> taggedFrame(int tag) {
    auto buffer = PixelBuffer::create(1280, 720);
    buffer->lockBaseAddress(PixelBuffer::LockFlags::readWrite);
    for (int y = 0; y < 720; ++y) {
        std::uint8_t* row = buffer->baseAddress() + buffer->bytesPerRow() * y;
        for (int x = 0; x < 1280; ++x) {
            row[x * 4] = std::uint8_t(tag);
            row[x * 4 + 1] = std::uint8_t(255 - tag);
            row[x * 4 + 2] = 77;
            row[x * 4 + 3] = 255;
        }
    }
    buffer->unlockBaseAddress(PixelBuffer::LockFlags::readWrite);
    return buffer;
}

// The tag of a fed frame; none for the placeholder (or anything else).
std::optional<int> tagOf(const platform::media::SampleBuffer& sample) {
    auto& image = *sample.imageBuffer();
    image.lockBaseAddress(PixelBuffer::LockFlags::readOnly);
    const std::uint8_t* p = image.baseAddress() + image.bytesPerRow() * 360 + 640 * 4;
    std::optional<int> tag;
    if (p[2] == 77 && p[0] + p[1] == 255) tag = p[0];
    image.unlockBaseAddress(PixelBuffer::LockFlags::readOnly);
    return tag;
}

struct WithExtension : ::testing::Test {
    RunningExtension extension;
    std::shared_ptr<platform::media::HostClock> clock = platform::media::systemHostClock();

    void SetUp() override { ASSERT_TRUE(extension.camera) << "the extension published no camera"; }

    // The tags of the fed frames the output shows within `frames` frames.
    std::vector<int> tagsSeen(camera_client::Watcher& watcher, int frames) {
        std::vector<int> tags;
        for (int i = 0; i < frames; ++i)
            if (auto sample = watcher.next(1s))
                if (auto tag = tagOf(*sample); tag && (tags.empty() || tags.back() != *tag)) tags.push_back(*tag);
        return tags;
    }
};

}  // namespace

TEST_F(WithExtension, OpenedWriterFeedsTheCameraThatTheViewerShows) {
    auto writer = SinkWriter::open(extension.hardware, clock);
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(writer->device, extension.camera->device);
    EXPECT_EQ(writer->stream, extension.camera->streams[1]);

    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        auto frame = taggedFrame(40);
        while (feeding) {
            writer->enqueue(frame);
            std::this_thread::sleep_for(20ms);
        }
    });
    auto picture = viewerPicture(10, "fed");
    feeding = false;
    feeder.join();
    ASSERT_TRUE(picture->valid());
    EXPECT_EQ(picture->width(), 1280);
    EXPECT_EQ(picture->height(), 720);
    EXPECT_TRUE(near(picture->at(640, 360), {40, 215, 77, 255}, 0));
    writer->stop();
}

// Both streams describe the camera's frames over the transport, as the extension declared them; a
// device or an unknown object has no format description.
TEST_F(WithExtension, TheStreamsDescribeTheCamerasFrames) {
    using namespace platform::camio;
    using Dimensions = platform::media::VideoFormatDescription::Dimensions;
    const auto formatOf = [&](ObjectID object) -> std::optional<std::pair<Dimensions, std::uint32_t>> {
        const PropertyAddress address{kStreamPropertyFormatDescription, kObjectPropertyScopeGlobal,
                                      kObjectPropertyElementMain};
        FormatDescriptionRef format = nullptr;
        std::uint32_t used = 0;
        if (extension.hardware->getPropertyData(object, address, 0, nullptr, sizeof format, used, &format) !=
                kHardwareNoError ||
            !format)
            return std::nullopt;
        return std::pair{format->dimensions(), format->codecType()};
    };
    for (ObjectID stream : extension.camera->streams) {
        const auto format = formatOf(stream);
        ASSERT_TRUE(format) << "stream " << stream;
        EXPECT_EQ(format->first, (Dimensions{Pipeline::width, Pipeline::height}));
        EXPECT_EQ(format->second, PixelBuffer::formatType32BGRA);
    }
    EXPECT_FALSE(formatOf(extension.camera->device));
    EXPECT_FALSE(formatOf(0xdead));
}

// Capacity one: a frame enqueued while the extension still has the previous one is lost, the queue
// keeps that previous one, and the next frame after the extension took it goes through.
TEST_F(WithExtension, AFullQueueDropsTheNewestFrameUntilTheExtensionTookOne) {
    camera_client::Watcher watcher(extension.hardware, *extension.camera);
    ASSERT_EQ(watcher.start(), 0);
    auto writer = SinkWriter::open(extension.hardware, clock);
    ASSERT_NE(writer, nullptr);
    std::shared_ptr<platform::media::SimpleQueue> queue;
    ASSERT_EQ(extension.hardware->copyBufferQueue(writer->stream, [] {}, queue), 0);
    ASSERT_EQ(queue->capacity(), 1);

    // A stopped extension takes no frame, but a consume it asked for before it stopped may still
    // carry one away; once that is done, a frame stays in the queue and the next one meets it full.
    const auto frames = std::array{taggedFrame(10), taggedFrame(11), taggedFrame(12), taggedFrame(13)};
    extension.pause();
    std::size_t next = 0;
    writer->enqueue(frames[next++]);
    std::this_thread::sleep_for(200ms);
    if (queue->count() == 0) writer->enqueue(frames[next++]);
    ASSERT_EQ(queue->count(), 1);
    const int heldTag = 10 + int(next) - 1, droppedTag = 10 + int(next), lastTag = 11 + int(next);
    auto held = queue->head();
    writer->enqueue(frames[next++]);
    EXPECT_EQ(queue->count(), 1);
    EXPECT_EQ(queue->head(), held) << "the queue keeps the frame the extension has not taken";
    extension.resume();
    for (int i = 0; i < 1000 && queue->count() > 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(queue->count(), 0) << "the extension takes frames out";
    writer->enqueue(frames[next]);
    auto tags = tagsSeen(watcher, 20);
    EXPECT_NE(std::find(tags.begin(), tags.end(), heldTag), tags.end());
    EXPECT_EQ(std::find(tags.begin(), tags.end(), droppedTag), tags.end()) << "the dropped frame";
    EXPECT_NE(std::find(tags.begin(), tags.end(), lastTag), tags.end());
    writer->stop();
}

TEST_F(WithExtension, AfterStopEnqueueDoesNothingAndAnotherWriterCanOpen) {
    camera_client::Watcher watcher(extension.hardware, *extension.camera);
    ASSERT_EQ(watcher.start(), 0);
    auto writer = SinkWriter::open(extension.hardware, clock);
    ASSERT_NE(writer, nullptr);
    writer->enqueue(taggedFrame(60));
    EXPECT_EQ(tagsSeen(watcher, 10), std::vector<int>{60});
    writer->stop();
    for (int i = 0; i < 5; ++i) {
        writer->enqueue(taggedFrame(61));
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(tagsSeen(watcher, 25), std::vector<int>{}) << "only the placeholder after the stop";

    auto again = SinkWriter::open(extension.hardware, clock);
    ASSERT_NE(again, nullptr);
    again->enqueue(taggedFrame(62));
    EXPECT_EQ(tagsSeen(watcher, 10), std::vector<int>{62});
    again->stop();
}

// From a webcam (a GStreamer test camera showing red) through the session, the compositing and the
// sink into the camera: the viewer sees the red picture filling 1280 × 720 with the ink's left half
// over it; stopping brings the placeholder back.
TEST_F(WithExtension, ATestCameraFlowsThroughThePipelineIntoTheViewer) {
    namespace av = platform::avcapture;
    av::testing::setTestCameras({{"Desk Camera", "test:desk", {{1920, 1080}}, false, "red"}});
    auto capture = av::makeGstCaptureSystem();
    av::CaptureDeviceRef webcam;
    for (auto& d : capture->discoverVideoDevices())
        if (d->uniqueID() == "test:desk") webcam = d;
    ASSERT_NE(webcam, nullptr);

    std::vector<std::uint8_t> inkPixels(1280 * 720 * 4, 0);
    for (int y = 0; y < 720; ++y)
        for (int x = 0; x < 640; ++x) {
            std::uint8_t* p = inkPixels.data() + (std::size_t(y) * 1280 + x) * 4;
            p[0] = 255;  // opaque blue
            p[3] = 255;
        }
    auto ink = platform::compositing::Image::make(1280, 720, 1280 * 4, std::move(inkPixels));

    auto main = std::make_shared<platform::dispatch::testing::ManualQueue>("main");
    auto pipeline = Pipeline::make(main, capture);
    auto sink = SinkWriter::open(extension.hardware, clock);
    ASSERT_NE(sink, nullptr);
    ASSERT_EQ(pipeline->start(webcam, sink, [ink] { return ink; }), std::nullopt);

    auto picture = viewerPicture(20, "pipeline");
    ASSERT_TRUE(picture->valid());
    EXPECT_EQ(picture->width(), 1280);
    EXPECT_EQ(picture->height(), 720);
    for (auto [x, y] : std::array<std::pair<int, int>, 3>{{{10, 10}, {320, 360}, {630, 710}}})
        EXPECT_TRUE(near(picture->at(x, y), {255, 0, 0, 255}, 3)) << "ink at " << x << "," << y;
    for (auto [x, y] : std::array<std::pair<int, int>, 4>{{{650, 10}, {960, 360}, {1270, 710}, {1279, 0}}})
        EXPECT_TRUE(near(picture->at(x, y), {0, 0, 255, 255}, 12)) << "webcam at " << x << "," << y;

    pipeline->stop();
    std::this_thread::sleep_for(700ms);  // the placeholder returns half a second after the last frame
    auto after = viewerPicture(1, "stopped");
    ASSERT_TRUE(after->valid());
    EXPECT_FALSE(near(after->at(960, 360), {0, 0, 255, 255}, 12)) << "the placeholder, not the webcam";
    av::testing::setTestCameras({});
}
