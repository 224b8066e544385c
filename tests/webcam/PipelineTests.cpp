// The camera pipeline with a fake capture session and the real compositing: the pixels it renders.
#include "Pipeline.h"
#include "platform/avcapture/testing/FakeCapture.h"
#include "platform/camio/testing/FakeHardware.h"
#include "platform/dispatch/testing/ManualQueue.h"

#include "platform/compositing/testing/PixelMatch.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

using namespace platform::avcapture;
using platform::avcapture::testing::FakeCaptureSystem;
using platform::avcapture::testing::FakeDevice;
using platform::avcapture::testing::FakeSession;
using platform::camio::testing::FakeHardware;
using platform::compositing::Image;
using platform::compositing::ImageRef;
using platform::dispatch::testing::ManualQueue;
using platform::media::PixelBuffer;

namespace {

using platform::compositing::testing::Pixel;
using platform::compositing::testing::near;

// A camera frame whose blue grows left to right and green top to bottom, so each output pixel
// tells where in the camera picture it came from.
SampleBufferRef gradientFrame(int w, int h) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = bytes->data() + (std::size_t(y) * w + x) * 4;
            p[0] = std::uint8_t(std::lround(x * 255.0 / (w - 1)));
            p[1] = std::uint8_t(std::lround(y * 255.0 / (h - 1)));
            p[2] = 100;
            p[3] = 255;
        }
    return SampleBuffer::createForCapturedImage(
        PixelBuffer::wrapBorrowed(bytes, bytes->data(), w, h, std::size_t(w) * 4, PixelBuffer::formatType32BGRA),
        platform::media::Time::make(0, 1'000'000'000));
}

// What the compositing maths puts at output pixel (x, y): scale s to cover, centred, not mirrored.
Pixel expectedCamera(int w, int h, int x, int y) {
    const double s = std::max(1280.0 / w, 720.0 / h);
    const double tx = (1280 - w * s) * 0.5, ty = (720 - h * s) * 0.5;
    const double sx = std::clamp((x + 0.5 - tx) / s - 0.5, 0.0, w - 1.0);
    const double sy = std::clamp((y + 0.5 - ty) / s - 0.5, 0.0, h - 1.0);
    return {int(std::lround(sx * 255 / (w - 1))), int(std::lround(sy * 255 / (h - 1))), 100, 255};
}

// An ink picture: `inside` where `at` says so, fully transparent elsewhere.
ImageRef inkImage(int w, int h, Pixel inside, const std::function<bool(int, int)>& at) {
    std::vector<std::uint8_t> bytes(std::size_t(w) * h * 4, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (at(x, y))
                for (int k = 0; k < 4; ++k) bytes[(std::size_t(y) * w + x) * 4 + k] = std::uint8_t(inside[k]);
    return Image::make(w, h, std::size_t(w) * 4, std::move(bytes));
}

struct PipelineWithFakeSession : ::testing::Test {
    std::shared_ptr<ManualQueue> main = std::make_shared<ManualQueue>("main");
    std::shared_ptr<FakeCaptureSystem> capture = std::make_shared<FakeCaptureSystem>();
    std::shared_ptr<FakeHardware> hardware = std::make_shared<FakeHardware>();
    platform::camio::ObjectID device = hardware->addDevice("Quillory Camera");
    platform::camio::ObjectID output = hardware->addStream(device, 8);
    platform::camio::ObjectID sinkStream = hardware->addStream(device, 8);
    std::shared_ptr<Pipeline> pipeline = Pipeline::make(main, capture);
    CaptureDeviceRef webcam = std::make_shared<FakeDevice>("Desk Camera", "desk");

    FakeSession& session() { return *capture->sessions.at(0); }
    std::shared_ptr<SinkWriter> openSink() { return SinkWriter::open(hardware, platform::media::systemHostClock()); }

    platform::OptionalError start(Pipeline::InkSource ink = nullptr) {
        auto error = pipeline->start(webcam, openSink(), std::move(ink));
        pipeline->queue()->sync([] {});  // the session starts on the camera queue
        return error;
    }

    // One frame through the session; the rendered buffer that reached the sink, if any.
    std::shared_ptr<PixelBuffer> frameThrough(const SampleBufferRef& sample) {
        session().emit(sample);
        pipeline->queue()->sync([] {});
        auto queued = hardware->stream(sinkStream).queue->dequeue();
        return queued ? queued->imageBuffer() : nullptr;
    }
};

Pixel pixelAt(PixelBuffer& buffer, int x, int y) {
    buffer.lockBaseAddress(PixelBuffer::LockFlags::readOnly);
    const std::uint8_t* p = buffer.baseAddress() + buffer.bytesPerRow() * y + x * 4;
    Pixel pixel{p[0], p[1], p[2], p[3]};
    buffer.unlockBaseAddress(PixelBuffer::LockFlags::readOnly);
    return pixel;
}


}  // namespace

TEST(PipelineCameraError, HasItsOwnText) {
    auto error = Pipeline::CameraError::camera();
    EXPECT_EQ(error.localizedDescription(), "That camera can't be used right now. Is another app using it exclusively?");
    EXPECT_EQ(error.error().localizedDescription, error.localizedDescription());
    EXPECT_EQ(error, Pipeline::CameraError::camera());
    EXPECT_EQ(std::hash<Pipeline::CameraError>{}(error), std::hash<Pipeline::CameraError>{}(Pipeline::CameraError::camera()));
}

TEST_F(PipelineWithFakeSession, StartConfiguresTheSessionAndRunsItOnTheCameraQueue) {
    ASSERT_EQ(start(), std::nullopt);
    EXPECT_EQ(session().calls(), (std::vector<std::string>{"begin", "preset 1280x720", "add input", "add output",
                                                            "commit", "start"}));
    EXPECT_TRUE(session().isRunning());
    EXPECT_TRUE(hardware->stream(sinkStream).started);
    ASSERT_EQ(session().outputs().size(), 1u);
    EXPECT_TRUE(session().outputs()[0]->alwaysDiscardsLateVideoFrames());
    EXPECT_EQ(session().outputs()[0]->pixelFormatType(), CaptureVideoDataOutput::pixelFormat32BGRA);
}

// Camera frames of every shape cover 1280 × 720 exactly: scaled uniformly, centred, not mirrored.
TEST_F(PipelineWithFakeSession, ScalesEachCameraPictureToCoverTheFrame) {
    ASSERT_EQ(start(), std::nullopt);
    struct Case {
        int w, h;
    } cases[] = {{1280, 720}, {1920, 1080}, {640, 480}, {720, 1280}};
    for (auto c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        auto frame = frameThrough(gradientFrame(c.w, c.h));
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->width(), 1280);
        EXPECT_EQ(frame->height(), 720);
        EXPECT_EQ(frame->pixelFormat(), PixelBuffer::formatType32BGRA);
        for (auto [x, y] : std::array<std::pair<int, int>, 7>{{{0, 0}, {1279, 0}, {0, 719}, {1279, 719}, {640, 360},
                                                                {320, 100}, {1000, 600}}})
            EXPECT_TRUE(near(pixelAt(*frame, x, y), expectedCamera(c.w, c.h, x, y), 3)) << "at " << x << "," << y;
    }
    // 640 × 480: s = 2, 120 rows are cut at the top and 120 at the bottom.
    auto frame = frameThrough(gradientFrame(640, 480));
    EXPECT_NEAR(pixelAt(*frame, 640, 0)[1], std::lround(60 * 255.0 / 479), 2);
    EXPECT_NEAR(pixelAt(*frame, 640, 719)[1], std::lround(419.5 * 255.0 / 479), 2);
}

// Ink of any size is stretched onto exactly the frame and laid over the camera with its alpha.
TEST_F(PipelineWithFakeSession, StretchesTheInkOverTheCamera) {
    ImageRef ink;
    ASSERT_EQ(start([&] { return ink; }), std::nullopt);
    const Pixel red{0, 0, 255, 255}, halfGreen{0, 128, 0, 128};

    // 2560 × 1440, scaled by 0.5: its left half covers the frame's left half; its bottom rows
    // are half-transparent green.
    ink = inkImage(2560, 1440, red, [](int x, int) { return x < 1280; });
    auto frame = frameThrough(gradientFrame(1280, 720));
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(near(pixelAt(*frame, 600, 300), red, 2));
    EXPECT_TRUE(near(pixelAt(*frame, 680, 300), expectedCamera(1280, 720, 680, 300), 3));

    ink = inkImage(2560, 1440, halfGreen, [](int, int y) { return y >= 720; });
    frame = frameThrough(gradientFrame(1280, 720));
    Pixel camera = expectedCamera(1280, 720, 900, 600);
    EXPECT_TRUE(near(pixelAt(*frame, 900, 600),
                     {camera[0] * 127 / 255, 128 + camera[1] * 127 / 255, camera[2] * 127 / 255, 255}, 3));

    // 1280 × 800: 1 horizontally, 0.9 vertically; its top 400 rows become the frame's top 360.
    ink = inkImage(1280, 800, red, [](int, int y) { return y < 400; });
    frame = frameThrough(gradientFrame(1920, 1080));
    EXPECT_TRUE(near(pixelAt(*frame, 100, 355), red, 2));
    EXPECT_TRUE(near(pixelAt(*frame, 100, 365), expectedCamera(1920, 1080, 100, 365), 3));

    // No picture from the ink source: the camera alone.
    ink = nullptr;
    frame = frameThrough(gradientFrame(1280, 720));
    EXPECT_TRUE(near(pixelAt(*frame, 600, 300), expectedCamera(1280, 720, 600, 300), 3));
}

TEST_F(PipelineWithFakeSession, DropsFramesWithoutASinkOrAnImage) {
    auto sample = gradientFrame(1280, 720);
    CaptureVideoDataOutput output;
    pipeline->queue()->sync([&] { pipeline->captureOutput(output, sample); });  // before any start
    ASSERT_EQ(start(), std::nullopt);
    EXPECT_EQ(hardware->stream(sinkStream).queue->count(), 0);

    EXPECT_EQ(frameThrough(SampleBuffer::createForCapturedImage(nullptr, platform::media::Time::invalid())), nullptr);
    EXPECT_NE(frameThrough(sample), nullptr);

    main->async([&] { pipeline->stop(); });
    main->runUntilIdle();
    EXPECT_FALSE(session().isRunning());
    EXPECT_FALSE(hardware->stream(sinkStream).started);
    EXPECT_EQ(frameThrough(sample), nullptr) << "after stop";
}

// The first writer lets go of the sink, but the stream that the second writer has just started
// keeps running.
TEST_F(PipelineWithFakeSession, ASecondStartStopsTheFirstSessionAndSink) {
    auto firstSink = openSink();
    ASSERT_EQ(pipeline->start(webcam, firstSink, nullptr), std::nullopt);
    pipeline->queue()->sync([] {});
    ASSERT_EQ(start(), std::nullopt);
    EXPECT_EQ(hardware->stream(sinkStream).stops, 0);
    auto buffer = PixelBuffer::create(1280, 720);
    firstSink->enqueue(buffer);
    EXPECT_EQ(hardware->stream(sinkStream).queue->count(), 0) << "the first writer is done";
    EXPECT_EQ(session().calls(),
              (std::vector<std::string>{"begin", "preset 1280x720", "add input", "add output", "commit", "start", "stop",
                                        "begin", "preset 1280x720", "remove input", "remove output", "add input",
                                        "add output", "commit", "start"}));
    EXPECT_TRUE(hardware->stream(sinkStream).started);
    EXPECT_NE(frameThrough(gradientFrame(1280, 720)), nullptr);
}

// A start that fails at the input or the output closes its configuration block, and the next start
// configures and runs the session as if nothing had happened.
TEST_F(PipelineWithFakeSession, AFailedStartLeavesTheSessionUsable) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string message;
    } cases[] = {
        {"no input", [&] { capture->inputError = platform::Error("platform.avcapture", 2, "No such camera."); },
         "No such camera."},
        {"input refused", [&] { session().refuseInput = true; }, Pipeline::CameraError::camera().localizedDescription()},
        {"output refused", [&] { session().refuseOutput = true; }, Pipeline::CameraError::camera().localizedDescription()},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        auto error = start();
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->localizedDescription, c.message);
        EXPECT_EQ(session().openConfigurations(), 0);
        EXPECT_FALSE(session().isRunning());

        capture->inputError.reset();
        session().refuseInput = session().refuseOutput = false;
        ASSERT_EQ(start(), std::nullopt);
        EXPECT_EQ(session().openConfigurations(), 0);
        EXPECT_TRUE(session().isRunning());
        EXPECT_EQ(session().inputs().size(), 1u);
        EXPECT_EQ(session().outputs().size(), 1u);
        EXPECT_NE(frameThrough(gradientFrame(1280, 720)), nullptr);
        main->async([&] { pipeline->stop(); });
        main->runUntilIdle();
    }
}
