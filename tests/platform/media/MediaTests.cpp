/*
 * Exercises the path of a video frame: pixel memory, the buffer over it, the sample that adds
 * format and time, and the queue and clock beside them. Pixels live in shared memory or in memory
 * borrowed from an owner, and a buffer gives out their address only between a lock and its unlock.
 * Inode numbers tell whether two buffers share the same memory. Most refusals are checked next to
 * a nearly identical request that succeeds, so the limit itself is pinned down.
 */
#include "platform/dispatch/testing/ManualQueue.h"
#include "platform/media/FormatDescription.h"
#include "platform/media/HostClock.h"
#include "platform/media/PixelBufferPool.h"
#include "platform/media/SampleBuffer.h"
#include "platform/media/SimpleQueue.h"
#include "platform/media/testing/ManualHostClock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>

using namespace platform::media;
using platform::UniqueFd;

namespace {

PixelBufferPool::Attributes camera() { return {1280, 720, PixelBuffer::formatType32BGRA, true}; }

}  // namespace

TEST(PixelBufferPool, AllocationThresholdCountsBuffersStillOut) {
    auto pool = PixelBufferPool::create(camera());
    ASSERT_TRUE(pool);
    // The limit travels with the request and not with the pool, so the same pool can refuse one
    // caller and serve the next.
    const PixelBufferPool::AuxAttributes aux{5};
    std::vector<std::shared_ptr<PixelBuffer>> out;
    for (int i = 0; i < 5; ++i) {
        auto result = pool->createPixelBuffer(aux);
        ASSERT_EQ(result.status, PixelBufferPool::Status::success);
        // Holding the buffers is what uses up the threshold; dropped at once, they would go back
        // to the pool and the sixth request would succeed.
        out.push_back(result.buffer);
    }
    auto refused = pool->createPixelBuffer(aux);
    EXPECT_EQ(refused.status, PixelBufferPool::Status::wouldExceedAllocationThreshold);
    EXPECT_FALSE(refused.buffer);
    auto extra = pool->createPixelBuffer().buffer;
    EXPECT_TRUE(extra) << "no threshold, no limit";

    // The inodes must be noted before the buffers are let go. Six buffers are out at this point;
    // releasing two leaves four, below the threshold of five, so the next request succeeds and
    // must get one of these two.
    const std::set<ino_t> released{extra->memory()->inode(), out.back()->memory()->inode()};
    extra.reset();
    out.pop_back();
    auto again = pool->createPixelBuffer(aux);
    ASSERT_TRUE(again.buffer);
    EXPECT_TRUE(released.count(again.buffer->memory()->inode())) << "at the threshold a released buffer is reused";
}

TEST(PixelBufferPool, ReleasedBuffersAreReusedOldestFirstOnceAFewWait) {
    auto pool = PixelBufferPool::create(camera());
    std::vector<ino_t> used;
    // Each buffer is a temporary that dies at the end of its statement, so it is back in the pool
    // before the next request. With memories A, B and C the seven requests give A B C A B C A.
    for (int i = 0; i < 7; ++i) used.push_back(pool->createPixelBuffer().buffer->memory()->inode());
    // A buffer released a moment ago may still be read elsewhere: three take turns.
    const std::set<ino_t> distinct(used.begin(), used.end());
    EXPECT_EQ(distinct.size(), PixelBufferPool::minimumRotation);
    EXPECT_EQ(used[3], used[0]);
    EXPECT_EQ(used[4], used[1]);
    EXPECT_EQ(pool->outstanding(), 0);
}

TEST(PixelBufferPool, RefusesWhatCannotBeMade) {
    EXPECT_FALSE(PixelBufferPool::create({0, 720, PixelBuffer::formatType32BGRA}));
    // The size is fine here; the pixel format alone makes the pool refuse.
    EXPECT_FALSE(PixelBufferPool::create({1280, 720, fourCharCode("420v")}));
}

TEST(PixelBuffer, PixelsLiveInSealedMemfdOthersCanMap) {
    auto buffer = PixelBuffer::create(1280, 720);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->bytesPerRow(), 5120u);
    EXPECT_EQ(buffer->pixelFormat(), 0x42475241u);
    EXPECT_EQ(buffer->baseAddress(), nullptr) << "unlocked";
    // The address is null outside a lock, so the fill has to sit between lock and unlock.
    ASSERT_TRUE(buffer->lockBaseAddress(PixelBuffer::LockFlags::readWrite));
    std::memset(buffer->baseAddress(), 0x5a, buffer->dataSize());
    buffer->unlockBaseAddress(PixelBuffer::LockFlags::readWrite);
    EXPECT_EQ(buffer->baseAddress(), nullptr);

    // The shrink seal is what makes the ftruncate below fail. Without it a process holding the
    // descriptor could cut the file, and a reader touching the lost pages would be killed by
    // SIGBUS.
    const int seals = fcntl(buffer->fd(), F_GET_SEALS);
    EXPECT_TRUE(seals & F_SEAL_SHRINK);
    EXPECT_NE(ftruncate(buffer->fd(), 16), 0) << "nobody can shrink it under a reader";

    // What another process does with the descriptor it received: adopt it read-only, same memory.
    auto reader = SharedMemory::adopt(buffer->memory()->openReadOnly());
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->inode(), buffer->memory()->inode());
    auto view = PixelBuffer::wrap(reader, 0, 1280, 720, 5120, PixelBuffer::formatType32BGRA);
    ASSERT_TRUE(view);
    EXPECT_FALSE(view->lockBaseAddress(PixelBuffer::LockFlags::readWrite)) << "read-only descriptor";
    ASSERT_TRUE(view->lockBaseAddress(PixelBuffer::LockFlags::readOnly));
    // The last byte of the image, offset 3,686,399, shows that the mapping covers the whole
    // picture and that the fill made through the other buffer is visible here.
    EXPECT_EQ(view->baseAddress()[1280 * 720 * 4 - 1], 0x5a);
    view->unlockBaseAddress(PixelBuffer::LockFlags::readOnly);
}

TEST(PixelBuffer, BorrowedPixelsAreReadInPlaceAndNeverWritten) {
    // Three rows of 256 bytes, of which the buffer uses 60 pixels or 240 bytes, so the stride has
    // to be honoured.
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(std::size_t(64) * 4 * 3, 0x11);
    // A weak pointer watches the pixels without keeping them alive, so it tells when the last
    // owner has gone.
    std::weak_ptr<std::vector<std::uint8_t>> watch = pixels;
    const auto bgra = PixelBuffer::formatType32BGRA;
    {
        auto buffer = PixelBuffer::wrapBorrowed(pixels, pixels->data(), 60, 3, 64 * 4, bgra);
        ASSERT_TRUE(buffer);
        EXPECT_EQ(buffer->fd(), -1);
        EXPECT_FALSE(buffer->lockBaseAddress(PixelBuffer::LockFlags::readWrite)) << "the owner's memory";
        ASSERT_TRUE(buffer->lockBaseAddress(PixelBuffer::LockFlags::readOnly));
        EXPECT_EQ(buffer->baseAddress(), pixels->data()) << "not copied";
        buffer->unlockBaseAddress(PixelBuffer::LockFlags::readOnly);
        EXPECT_EQ(buffer->baseAddress(), nullptr);
        // From here the buffer's share is what keeps the pixels alive; the test's own is gone.
        pixels.reset();
        EXPECT_FALSE(watch.expired()) << "the buffer keeps its owner";

        auto sample = SampleBuffer::createForCapturedImage(buffer, Time::make(5, 1000));
        EXPECT_TRUE(sample->isDataReady());
        EXPECT_EQ(sample->formatDescription()->dimensions(), (VideoFormatDescription::Dimensions{60, 3}));
        EXPECT_EQ(sample->presentationTimeStamp(), Time::make(5, 1000));
        // A missing image still gives a sample, one without a format description, so callers must
        // check the description before using it.
        EXPECT_FALSE(SampleBuffer::createForCapturedImage(nullptr, Time::invalid())->formatDescription());
    }
    // Both the buffer and the sample that refers to it ended with the block above, and the pixels
    // must go with them.
    EXPECT_TRUE(watch.expired());

    std::uint8_t row[64 * 4] = {};
    struct Case {
        const char* name;
        const std::uint8_t* pixels;
        int width;
        std::size_t bytesPerRow;
        std::uint32_t format;
    };
    // Each case spoils one argument. Eight pixels need 32 bytes a row, so 31 is the largest stride
    // that must be refused.
    for (const auto& c : {Case{"no pixels", nullptr, 8, 64, bgra}, Case{"rows shorter than the width", row, 8, 31, bgra},
                          Case{"empty", row, 0, 64, bgra}, Case{"another format", row, 8, 64, fourCharCode("420v")}})
        EXPECT_FALSE(PixelBuffer::wrapBorrowed(nullptr, c.pixels, c.width, 1, c.bytesPerRow, c.format)) << c.name;
}

TEST(SharedMemory, AdoptRefusesMemoryThatCouldFaultAReader) {
    // Created without MFD_ALLOW_SEALING, this file can never be given a shrink seal, so its size
    // could change under a reader.
    EXPECT_FALSE(SharedMemory::adopt(UniqueFd(memfd_create("unsealed", MFD_CLOEXEC))));
    EXPECT_FALSE(SharedMemory::adopt(UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC)))) << "not a memfd";
    EXPECT_FALSE(SharedMemory::adopt(UniqueFd()));
}

TEST(PixelBuffer, WrapChecksTheImageFitsItsMemory) {
    // Exactly 3,686,400 bytes, the size of one 1280 by 720 picture with no room to spare, so an
    // offset of 4 or one more row already runs past the end.
    auto memory = SharedMemory::create(5120 * 720);
    ASSERT_TRUE(memory);
    const auto bgra = PixelBuffer::formatType32BGRA;
    EXPECT_TRUE(PixelBuffer::wrap(memory, 0, 1280, 720, 5120, bgra));
    EXPECT_FALSE(PixelBuffer::wrap(memory, 4, 1280, 720, 5120, bgra)) << "runs past the end";
    EXPECT_FALSE(PixelBuffer::wrap(memory, 0, 1280, 721, 5120, bgra));
    EXPECT_FALSE(PixelBuffer::wrap(memory, 0, 1280, 720, 5116, bgra)) << "rows shorter than the width";
    EXPECT_FALSE(PixelBuffer::wrap(memory, SIZE_MAX - 8, 1, 1, 4, bgra)) << "offset overflow";
    EXPECT_FALSE(PixelBuffer::wrap(memory, 0, 0, 720, 5120, bgra));
    // Starting one row down, 360 rows of 2560 bytes spaced 5120 apart end well inside the memory.
    // A stride wider than the row is allowed.
    EXPECT_TRUE(PixelBuffer::wrap(memory, 5120, 640, 360, 5120, bgra)) << "an image inside a larger one";
}

// A frame interval written in braces (a stream configuration's) is the time it reads as.
TEST(Time, BracesGiveTheTimeMakeGives) {
    const Time braces{1, 15};
    EXPECT_EQ(braces, Time::make(1, 15));
    EXPECT_TRUE(braces.isValid());
    EXPECT_DOUBLE_EQ(braces.seconds(), 1.0 / 15);
    // A time needs a timescale other than zero to be valid, and the default time is the invalid
    // one.
    EXPECT_FALSE((Time{1, 0}).isValid());
    EXPECT_FALSE(Time().isValid());
    EXPECT_EQ(Time(), Time::invalid());
}

TEST(SampleBuffer, FormatMustDescribeTheImage) {
    auto buffer = PixelBuffer::create(640, 480);
    auto own = VideoFormatDescription::createForImageBuffer(*buffer);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->dimensions(), (VideoFormatDescription::Dimensions{640, 480}));
    EXPECT_EQ(own->codecType(), PixelBuffer::formatType32BGRA);
    // Duration, presentation time and decode time, in that order. The checks below read the first
    // and the last back, so swapped fields would show.
    const SampleTimingInfo timing{Time::make(1, 30), Time::make(5, 1), Time::invalid()};
    SampleBuffer::Status status{};
    auto sample = SampleBuffer::createReadyWithImageBuffer(buffer, own, timing, &status);
    ASSERT_TRUE(sample);
    EXPECT_EQ(status, SampleBuffer::Status::success);
    EXPECT_TRUE(sample->isDataReady());
    EXPECT_EQ(sample->imageBuffer(), buffer);
    EXPECT_DOUBLE_EQ(sample->duration().seconds(), 1.0 / 30);
    EXPECT_FALSE(sample->decodeTimeStamp().isValid());

    auto camera = VideoFormatDescription::create(PixelBuffer::formatType32BGRA, 1280, 720);
    // The description is valid in itself but gives 1280 by 720 for an image of 640 by 480, so the
    // sample is refused and the reason goes to status.
    EXPECT_FALSE(SampleBuffer::createReadyWithImageBuffer(buffer, camera, timing, &status));
    EXPECT_EQ(status, SampleBuffer::Status::invalidArgument);
    EXPECT_FALSE(SampleBuffer::createReadyWithImageBuffer(nullptr, own, timing));
    EXPECT_FALSE(VideoFormatDescription::create(PixelBuffer::formatType32BGRA, 0, 720));
}

TEST(SimpleQueue, BoundedFifoThatTellsItsObserver) {
    EXPECT_FALSE(SimpleQueue::create(0));
    auto queue = SimpleQueue::create(2);
    auto buffer = PixelBuffer::create(16, 16);
    auto make = [&] {
        return SampleBuffer::createReadyWithImageBuffer(buffer, VideoFormatDescription::createForImageBuffer(*buffer), {});
    };
    int seen = 0;
    // The observer runs for accepted samples only: four enqueues follow, one meets a full queue
    // and one passes null, so it counts two.
    queue->setEnqueueObserver([&](const std::shared_ptr<SampleBuffer>&) { ++seen; });
    auto first = make();
    EXPECT_EQ(queue->enqueue(first), SimpleQueue::Status::success);
    EXPECT_EQ(queue->enqueue(make()), SimpleQueue::Status::success);
    EXPECT_EQ(queue->enqueue(make()), SimpleQueue::Status::queueIsFull);
    EXPECT_EQ(queue->enqueue(nullptr), SimpleQueue::Status::requiredParameterMissing);
    EXPECT_EQ(queue->count(), 2);
    EXPECT_EQ(queue->capacity(), 2);
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(queue->dequeue(), first);
    EXPECT_EQ(queue->count(), 1);
}

TEST(HostClock, TicksTurnIntoNanosecondsThroughTheTimebase) {
    // One tick is 125/3 nanoseconds, so 3,000,000 ticks are 125,000,000 nanoseconds. Multiplying
    // before dividing keeps that exact; 125/3 cut to 41 would give 123,000,000.
    platform::media::testing::ManualHostClock clock({125, 3}, 3'000'000);
    EXPECT_EQ(clock.nanoseconds(), 125'000'000u);
    EXPECT_DOUBLE_EQ(clock.time().seconds(), 0.125);
    clock.advanceNanoseconds(500'000'000);
    EXPECT_EQ(clock.nanoseconds(), 625'000'000u);

    auto queue = std::make_shared<platform::dispatch::testing::ManualQueue>();
    // This clock takes its time from the queue, so advancing the queue by 40 ms moves both
    // together and a test has one time to steer.
    auto following = platform::media::testing::ManualHostClock::following(queue);
    const auto before = following->nanoseconds();
    queue->advance(std::chrono::milliseconds(40));
    EXPECT_EQ(following->nanoseconds() - before, 40'000'000u);

    auto system = systemHostClock();
    const auto a = system->absoluteTime();
    // Two readings may fall on the same tick, so equal is accepted and only going backwards fails.
    EXPECT_GE(system->absoluteTime(), a);
    // The two clocks are read one after the other, hence the 10 ms of slack.
    EXPECT_NEAR(system->time().seconds(), platform::dispatch::hostSeconds(), 0.01) << "one clock for every queue";
}
