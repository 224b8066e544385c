// The sink writer against the scripted device side: the property rules and the failures of open
// that a running extension can't be made to show.
#include "SinkWriter.h"
#include "platform/camio/testing/FakeHardware.h"
#include "platform/media/testing/ManualHostClock.h"

#include <gtest/gtest.h>

using namespace platform::camio;
using platform::camio::testing::FakeHardware;
using platform::media::PixelBuffer;

namespace {

// Google Test builds a new fixture for each test, so devices added in one never show up in
// another. Keeping the hardware here lets a test change it after open() and see the effect.
struct SinkWriterWithFakeHardware : ::testing::Test {
    std::shared_ptr<FakeHardware> hardware = std::make_shared<FakeHardware>();
    std::shared_ptr<platform::media::testing::ManualHostClock> clock =
        std::make_shared<platform::media::testing::ManualHostClock>();

    std::shared_ptr<SinkWriter> open() { return SinkWriter::open(hardware, clock); }
};

}  // namespace

TEST_F(SinkWriterWithFakeHardware, ListsSizeDividedByFourEntriesAndNothingUnderFour) {
    ObjectID a = hardware->addDevice("A");
    hardware->addDevice("B");
    hardware->addDevice("C");
    // Three devices exist throughout, so the count has to follow the reported size: 11 / 4 gives 2
    // whole entries and the 3 odd bytes are ignored, while 3 / 4 gives none.
    struct Case {
        std::uint32_t reportedSize;
        std::size_t entries;
    } cases[] = {{12, 3}, {11, 2}, {9, 2}, {4, 1}, {3, 0}, {0, 0}};
    for (auto c : cases) {
        hardware->overrideDataSize(kObjectSystemObject, kHardwarePropertyDevices, c.reportedSize);
        auto ids = SinkWriter::listObjectIDs(*hardware, kObjectSystemObject, kHardwarePropertyDevices);
        EXPECT_EQ(ids.size(), c.entries) << "size " << c.reportedSize;
        if (!ids.empty()) {
            EXPECT_EQ(ids[0], a);
        }
    }
    EXPECT_TRUE(SinkWriter::listObjectIDs(*hardware, a, fourCharCode("nope")).empty()) << "a failed read";
}

TEST_F(SinkWriterWithFakeHardware, FindsTheFirstDeviceOfThatNameAndSkipsUnreadableNames) {
    // The decoys come before the match: one without a readable name, one with a suffix and one
    // that differs only in case. The search has to go on after a failed name read and compare the
    // whole name exactly.
    hardware->addDevice(std::nullopt);
    hardware->addDevice("Quillory Camera 2");
    hardware->addDevice("quillory camera");
    ObjectID first = hardware->addDevice("Quillory Camera");
    ObjectID s1 = hardware->addStream(first), s2 = hardware->addStream(first);
    // A later exact match must lose to the earlier one, so the order of the device list decides.
    ObjectID second = hardware->addDevice("Quillory Camera");
    hardware->addStream(second);
    auto found = SinkWriter::findCameraDevice(*hardware);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->device, first);
    EXPECT_EQ(found->streams, (std::vector<ObjectID>{s1, s2}));

    auto writer = open();
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(writer->device, first);
    EXPECT_EQ(writer->stream, s2) << "the second stream is the sink";
    EXPECT_TRUE(hardware->stream(s2).started);
    EXPECT_FALSE(hardware->stream(s1).started);
}

TEST_F(SinkWriterWithFakeHardware, OpenGivesNoneForEveryFailure) {
    // The cases build on one another: each step removes the cause of the previous failure, so
    // open() gets one stage further before it gives nullptr.
    EXPECT_FALSE(SinkWriter::findCameraDevice(*hardware).has_value());
    EXPECT_EQ(open(), nullptr) << "no device";
    ObjectID device = hardware->addDevice("Quillory Camera");
    hardware->addStream(device);
    EXPECT_EQ(open(), nullptr) << "one stream";
    ObjectID sink = hardware->addStream(device);
    hardware->stream(sink).copyQueueStatus = kHardwareIllegalOperationError;
    EXPECT_EQ(open(), nullptr) << "no queue";
    // The queue has to work again here, or open() would fail on it and the start status would go
    // untested.
    hardware->stream(sink).copyQueueStatus = kHardwareNoError;
    hardware->stream(sink).startStatus = kHardwareNotRunningError;
    EXPECT_EQ(open(), nullptr) << "stream won't start";
    // A stream whose start failed isn't running, so giving up must not call stop on it.
    EXPECT_EQ(hardware->stream(sink).stops, 0) << "nothing is stopped";
}

// Each frame is wrapped around the pipeline's own buffer, stamped with the host clock at enqueue;
// a full queue drops the newest frame and leaves the queue as it was.
TEST_F(SinkWriterWithFakeHardware, EnqueuesUntilFullThenDropsAndStopsForGood) {
    ObjectID device = hardware->addDevice("Quillory Camera");
    hardware->addStream(device);
    ObjectID sink = hardware->addStream(device, 2);
    auto writer = open();
    ASSERT_NE(writer, nullptr);
    auto queue = hardware->stream(sink).queue;
    std::vector<std::shared_ptr<PixelBuffer>> buffers;
    for (int i = 0; i < 4; ++i) buffers.push_back(PixelBuffer::create(1280, 720));

    clock->setTicks(5'000'000'000);
    writer->enqueue(buffers[0]);
    // The clock stands at 6 s when the first sample is taken out, so its stamp of 5.0 s can only
    // come from the moment of enqueue.
    clock->setTicks(6'000'000'000);
    writer->enqueue(buffers[1]);
    writer->enqueue(buffers[2]);
    ASSERT_EQ(queue->count(), 2);
    auto taken = queue->dequeue();
    EXPECT_EQ(taken->imageBuffer(), buffers[0]);
    EXPECT_EQ(taken->presentationTimeStamp().seconds(), 5.0);
    EXPECT_FALSE(taken->duration().isValid());
    EXPECT_FALSE(taken->decodeTimeStamp().isValid());
    EXPECT_EQ(taken->formatDescription()->codecType(), PixelBuffer::formatType32BGRA);
    // One dequeue freed one place, so this frame gets in behind buffers[1]; buffers[2] met a full
    // queue and isn't retried.
    writer->enqueue(buffers[3]);
    EXPECT_EQ(queue->dequeue()->imageBuffer(), buffers[1]);
    EXPECT_EQ(queue->dequeue()->imageBuffer(), buffers[3]) << "the dropped frame never arrives";

    writer->stop();
    EXPECT_FALSE(hardware->stream(sink).started);
    // The queue was emptied above, so a count of 0 means that enqueue after stop() added nothing.
    writer->enqueue(buffers[0]);
    EXPECT_EQ(queue->count(), 0);
}
