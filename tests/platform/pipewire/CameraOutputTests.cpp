// The extension's output seam on the real PipeWire node, seen from GStreamer's pipewiresrc: the
// node offers the stream's own size, says when it is wanted, and refuses what it cannot carry.
#include "Support.h"

#include "platform/pipewire/CameraOutput.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

using namespace std::chrono_literals;
namespace camio = platform::camio;
namespace media = platform::media;
using platform::pipewire::CameraOutput;
using quillory::test::bgra;
using quillory::test::Consumer;

namespace {

std::shared_ptr<camio::StreamFormat> streamFormat(std::uint32_t codec, int width, int height, media::Time frameDuration) {
    return std::make_shared<camio::StreamFormat>(media::VideoFormatDescription::create(codec, width, height), frameDuration,
                                                 frameDuration, std::nullopt);
}

// Fills an image with one colour. The value's highest byte goes first in memory, so 0x11223344 is
// stored as 11 22 33 44 whatever the host's byte order. Returns null when the image cannot be made
// or locked for writing.
std::shared_ptr<media::SampleBuffer> filledFrame(int width, int height, std::uint32_t colour) {
    auto image = media::PixelBuffer::create(width, height);
    if (!image || !image->lockBaseAddress(media::PixelBuffer::LockFlags::readWrite)) return nullptr;
    const std::uint8_t pixel[4] = {std::uint8_t(colour >> 24), std::uint8_t(colour >> 16), std::uint8_t(colour >> 8),
                                   std::uint8_t(colour)};
    // Rows are addressed through bytesPerRow, so the fill stays right if rows are longer than
    // width * 4.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) std::memcpy(image->baseAddress() + y * image->bytesPerRow() + x * 4, pixel, 4);
    image->unlockBaseAddress(media::PixelBuffer::LockFlags::readWrite);
    const media::SampleTimingInfo timing{media::Time::make(1, 15), media::Time::make(1, 1), media::Time::invalid()};
    return media::SampleBuffer::createReadyWithImageBuffer(image, media::VideoFormatDescription::createForImageBuffer(*image),
                                                           timing);
}

// Polls every 5 ms. The condition is tested before the deadline, so one that already holds
// succeeds even with no time left.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

}  // namespace

TEST(CameraOutput, OffersTheStreamsSizeIsWantedWhileAConsumerWatchesAndDeliversItsFrames) {
    CameraOutput output;
    // Atomic, because the output may report the change from another thread while this one polls.
    std::atomic<bool> wanted{false};
    std::atomic<int> changes{0};
    // start() returns something that tests true when it fails, so a false result means the output
    // is running.
    ASSERT_FALSE(output.start(*streamFormat(media::PixelBuffer::formatType32BGRA, 640, 360, media::Time::make(1, 15)),
                              [&](bool now) {
                                  wanted = now;
                                  ++changes;
                              }));
    constexpr auto colour = bgra(0x20, 0x60, 0xA0);
    const auto frame = filledFrame(640, 360, colour);
    ASSERT_TRUE(frame);
    {
        Consumer consumer("quillory-camera", 640, 360);
        ASSERT_TRUE(consumer.started());
        ASSERT_TRUE(waitUntil([&] { return wanted.load(); }, 20s)) << "a linked consumer wants frames";
        std::optional<Consumer::Frame> received;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // One frame sent as the link comes up may not reach the consumer, so the same frame is
        // sent again on each pass, with up to 100 ms to arrive. The deadline bounds the whole
        // attempt to about ten seconds.
        while (!received && std::chrono::steady_clock::now() < deadline) {
            output.send(frame, false);
            received = consumer.next(100ms);
        }
        ASSERT_TRUE(received) << "no frame reached pipewiresrc";
        EXPECT_EQ(received->width, 640u);
        EXPECT_EQ(received->height, 360u);
        EXPECT_EQ(received->pixel(0, 0), colour);
        // The corner opposite the first pixel comes out right only if the whole picture arrived
        // with the correct size and row length.
        EXPECT_EQ(received->pixel(639, 359), colour);
    }
    // The consumer was destroyed with the block, and the callback has to report false without any
    // further call on the output.
    EXPECT_TRUE(waitUntil([&] { return !wanted.load(); }, 20s)) << "the last consumer left";
    // Frames with nobody watching, or of another size, are let go quietly.
    output.send(frame, false);
    // The stream was started at 640 by 360, so this frame does not fit it. Neither send may make
    // the output wanted again.
    output.send(filledFrame(320, 180, colour), true);
    EXPECT_FALSE(wanted.load());
}

// Refusal shows as a true result from start(), both for formats and for an output that is already
// running.
TEST(CameraOutput, RefusesFormatsItCannotCarryAndASecondStart) {
    struct Case {
        const char* what;
        std::uint32_t codec;
        media::Time frameDuration;
    };
    const Case cases[] = {
        {"not BGRA", media::fourCharCode("420v"), media::Time::make(1, 30)},
        {"no frame rate", media::PixelBuffer::formatType32BGRA, media::Time::invalid()},
        {"a zero frame duration", media::PixelBuffer::formatType32BGRA, media::Time::make(0, 30)},
    };
    for (const auto& c : cases) {
        // A fresh output for each case, so that a refusal can only come from the format and not
        // from an earlier start.
        CameraOutput output;
        EXPECT_TRUE(output.start(*streamFormat(c.codec, 1280, 720, c.frameDuration), nullptr)) << c.what;
    }
    CameraOutput output;
    // A null callback is accepted: this start succeeds without one. The next call repeats the same
    // arguments, so the only reason left to refuse it is that the output has already started.
    ASSERT_FALSE(output.start(*streamFormat(media::PixelBuffer::formatType32BGRA, 1280, 720, media::Time::make(1, 30)), nullptr));
    EXPECT_TRUE(output.start(*streamFormat(media::PixelBuffer::formatType32BGRA, 1280, 720, media::Time::make(1, 30)), nullptr));
}
