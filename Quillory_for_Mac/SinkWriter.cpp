/*
 * Walks the camera hardware's object properties from the system object to the named device and its
 * streams, then feeds timestamped frames to the second stream. `open` looks up the device, fetches
 * the queue and starts the stream, in that order, and hands back a writer only when all three
 * succeed. From then on the queue pointer is the switch: `enqueue` loads it for each frame, and
 * `stop` and `detach` clear it.
 */
#include "SinkWriter.h"

#include "platform/media/FormatDescription.h"
#include "platform/media/SampleBuffer.h"

#include <cstring>
#include <string>

using namespace platform::camio;
using platform::media::HostClock;
using platform::media::PixelBuffer;
using platform::media::SampleBuffer;
using platform::media::SimpleQueue;

std::vector<ObjectID> SinkWriter::listObjectIDs(Hardware& hardware, ObjectID object, std::uint32_t selector) {
    const PropertyAddress address{selector, kObjectPropertyScopeGlobal, kObjectPropertyElementMain};
    std::uint32_t size = 0;
    if (hardware.getPropertyDataSize(object, address, 0, nullptr, size) != kHardwareNoError || size < 4) return {};
    // Whole ids only: a reported size of 10 bytes makes room for 2.
    std::vector<ObjectID> ids(size / 4, 0);
    std::uint32_t used = 0;
    const auto bytes = static_cast<std::uint32_t>(ids.size() * sizeof(ObjectID));
    if (hardware.getPropertyData(object, address, 0, nullptr, bytes, used, ids.data()) != kHardwareNoError) return {};
    return ids;
}

std::optional<SinkWriter::CameraDevice> SinkWriter::findCameraDevice(Hardware& hardware) {
    for (ObjectID device : listObjectIDs(hardware, kObjectSystemObject, kHardwarePropertyDevices)) {
        const PropertyAddress address{kObjectPropertyName, kObjectPropertyScopeGlobal, kObjectPropertyElementMain};
        StringRef name = nullptr;
        std::uint32_t used = 0;
        // A device whose name can't be read is passed over, so it doesn't end the search.
        if (hardware.getPropertyData(device, address, 0, nullptr, sizeof name, used, &name) != kHardwareNoError || !name)
            continue;
        // The stream list may be empty here, since a failed read looks the same as no streams;
        // `open` checks the count.
        if (*name == deviceName) return CameraDevice{device, listObjectIDs(hardware, device, kDevicePropertyStreams)};
    }
    return std::nullopt;
}

std::shared_ptr<SinkWriter> SinkWriter::open(std::shared_ptr<Hardware> hardware, std::shared_ptr<HostClock> clock,
                                             Status* refusal) {
    if (!hardware || !clock) return nullptr;
    auto camera = findCameraDevice(*hardware);
    if (!camera || camera->streams.size() < 2) return nullptr;
    // The extension adds its output stream first and its sink second.
    const ObjectID stream = camera->streams[1];
    std::shared_ptr<SimpleQueue> queue;
    // Fetched before the start, so a failure here leaves no started stream behind. The callback
    // does nothing because `enqueue` checks for room itself.
    if (hardware->copyBufferQueue(stream, [] {}, queue) != kHardwareNoError || !queue) return nullptr;
    if (const Status status = hardware->startStream(camera->device, stream); status != kHardwareNoError) {
        // Earlier failures leave `refusal` untouched, so the caller must set it beforehand to tell
        // them apart.
        if (refusal) *refusal = status;
        return nullptr;
    }
    return std::make_shared<SinkWriter>(std::move(hardware), std::move(clock), camera->device, stream, std::move(queue));
}

// Expects a stream that is already started. Destroying the writer doesn't stop it; the owner has
// to call `stop`.
SinkWriter::SinkWriter(std::shared_ptr<Hardware> hardware, std::shared_ptr<HostClock> clock, ObjectID device,
                       ObjectID stream, std::shared_ptr<SimpleQueue> queue)
    : device(device), stream(stream), hardware_(std::move(hardware)), clock_(std::move(clock)), queue_(std::move(queue)) {}

void SinkWriter::enqueue(const std::shared_ptr<PixelBuffer>& pixelBuffer) {
    // The local copy keeps the queue alive through this call even if the member is cleared
    // meanwhile.
    auto queue = queue_.load();
    if (!queue || !pixelBuffer) return;
    // A full queue loses the newest frame; what it holds stays as it is.
    if (queue->count() >= queue->capacity()) return;
    auto format = platform::media::VideoFormatDescription::createForImageBuffer(*pixelBuffer);
    const platform::media::SampleTimingInfo timing{platform::media::Time::invalid(), clock_->time(),
                                                   platform::media::Time::invalid()};
    if (!format) return;
    // Starts as a failure, so only a reported success lets the sample through.
    SampleBuffer::Status status = SampleBuffer::Status::invalidArgument;
    auto sample = SampleBuffer::createReadyWithImageBuffer(pixelBuffer, std::move(format), timing, &status);
    if (status != SampleBuffer::Status::success || !sample) return;
    queue->enqueue(std::move(sample));
}

// Works by ids, not by the queue: called after `detach`, it still stops the stream, even one a
// newer writer feeds.
void SinkWriter::stop() {
    hardware_->stopStream(device, stream);
    queue_.store(nullptr);
}

void SinkWriter::detach() { queue_.store(nullptr); }
