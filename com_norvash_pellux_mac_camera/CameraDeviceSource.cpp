#include "CameraDeviceSource.h"

#include "CameraStreamSource.h"
#include "Provider.h"
#include "SinkStreamSource.h"

#include "platform/base/WeakCall.h"

#include <chrono>

using platform::OptionalError;
namespace camio = platform::camio;
namespace dispatch = platform::dispatch;
namespace media = platform::media;

namespace {

// The one place the camera's frame format is written: 1280 × 720 'BGRA' at 30 a second. The
// streams answer their format's frame duration; the placeholder's tick and the frames' timing read it here.
constexpr std::uint32_t frameCodec = media::PixelBuffer::formatType32BGRA;
constexpr std::int32_t frameWidth = 1280;
constexpr std::int32_t frameHeight = 720;
const media::Time frameDuration = media::Time::make(1, 30);

std::uint64_t toNanoseconds(const media::Time& time) { return static_cast<std::uint64_t>(time.seconds() * 1e9); }

}  // namespace

CameraDeviceSource::Platform CameraDeviceSource::systemPlatform(std::shared_ptr<dispatch::Queue> platformQueue) {
    return {std::move(platformQueue), dispatch::makeSerialQueue("quillory.camera.timer", dispatch::Priority::userInteractive),
            media::systemHostClock()};
}

CameraDeviceSource::CameraDeviceSource(Platform platform)
    : timerQueue(std::move(platform.timerQueue)), platformQueue_(std::move(platform.platformQueue)),
      hostClock_(std::move(platform.hostClock)) {}

// Two steps, because weak_from_this() is still empty inside the constructor; construct() needs it
// for the device and the sink's back reference.
std::shared_ptr<CameraDeviceSource> CameraDeviceSource::make(const std::string& localizedName, Platform platform) {
    auto source = std::make_shared<CameraDeviceSource>(std::move(platform));
    source->construct(localizedName);
    return source;
}

void CameraDeviceSource::construct(const std::string& localizedName) {
    device = camio::Device::make(localizedName, deviceUUID, std::nullopt, weak_from_this());
    format = media::VideoFormatDescription::create(frameCodec, frameWidth, frameHeight);
    if (!format) fatalError("Failed to create the camera's video format");
    const auto size = format->dimensions();
    bufferPool = media::PixelBufferPool::create({size.width, size.height, format->codecType(), true});
    bufferAux = media::PixelBufferPool::AuxAttributes{5};
    auto streamFormat = std::make_shared<const camio::StreamFormat>(format, frameDuration, frameDuration, std::nullopt);

    sourceStream = CameraStreamSource::make("Quillory Camera", sourceStreamUUID, streamFormat, device, platformQueue_);
    sinkStream = SinkStreamSource::make("Quillory Camera Input", sinkStreamUUID, streamFormat, device, platformQueue_);
    // A weak reference, since this object already owns the sink stream: a strong one would form a
    // cycle and neither would be freed.
    sinkStream->deviceSource = weak_from_this();

    // The application takes the second stream as the sink: the output goes first.
    if (auto error = device->addStream(sourceStream->stream)) fatalError("Failed to add streams: " + error->localizedDescription);
    if (auto error = device->addStream(sinkStream->stream)) fatalError("Failed to add streams: " + error->localizedDescription);

    // Comes after the pool exists, since the picture is drawn into one of its buffers. A null
    // result is tolerated: the ticks then send nothing.
    placeholder = makePlaceholder();
}

camio::PropertySet CameraDeviceSource::availableProperties() const {
    return {camio::property::deviceTransportType, camio::property::deviceModel};
}

// Fills in just the properties asked for; the others stay unset in the answer.
camio::DeviceProperties CameraDeviceSource::deviceProperties(const camio::PropertySet& properties, OptionalError&) {
    platformQueue_->assertCurrent();
    camio::DeviceProperties answer;
    if (properties.count(camio::property::deviceTransportType)) answer.transportType = camio::kTransportTypeVirtual;
    if (properties.count(camio::property::deviceModel)) answer.model = "Quillory Camera";
    return answer;
}

// Accepts the request and changes nothing, so setting a property reports success.
OptionalError CameraDeviceSource::setDeviceProperties(const camio::DeviceProperties&) {
    platformQueue_->assertCurrent();
    return std::nullopt;
}

void CameraDeviceSource::startSourceStream() {
    platformQueue_->assertCurrent();
    sourceRunning = true;
    // A repeated start replaces the running timer rather than adding a second one, so the
    // placeholder never goes out twice a tick.
    if (placeholderTimer) placeholderTimer->cancel();
    auto timer = dispatch::TimerSource::make(timerQueue);
    timer->schedule(
        std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(frameDuration.seconds())));
    timer->setHandler(platform::weakCall(weak_from_this(), &CameraDeviceSource::placeholderTick));
    placeholderTimer = timer;
    timer->resume();
}

// The flag is cleared as well as the timer cancelled, so a tick that begins afterwards returns
// without sending, and sink frames are still consumed but no longer forwarded.
void CameraDeviceSource::stopSourceStream() {
    platformQueue_->assertCurrent();
    sourceRunning = false;
    if (placeholderTimer) placeholderTimer->cancel();
    placeholderTimer = nullptr;
}

void CameraDeviceSource::placeholderTick() {
    timerQueue->assertCurrent();
    if (!sourceRunning || !placeholder) return;
    const std::uint64_t now = hostClock_->absoluteTime();
    // Read after `now`, so a frame arriving in between can make it the larger of the two. The
    // subtraction below is unsigned and would then wrap to a huge age, letting the placeholder cut
    // in between live frames.
    const std::uint64_t last = lastSinkFrame;
    if (sinkRunning && last != 0) {
        // A stamp ahead of the clock counts as fresh, never as a huge age.
        if (last > now) return;
        const auto timebase = hostClock_->timebase();
        // Ticks times numerator over denominator gives nanoseconds, then seconds. With a 1/1
        // timebase, 400,000,000 ticks are 0.4 s and the tick stays silent; 600,000,000 are 0.6 s
        // and the placeholder goes out.
        const double elapsed = static_cast<double>(timebase.numerator) * static_cast<double>(now - last) /
                               static_cast<double>(timebase.denominator) / 1'000'000'000.0;
        if (elapsed < 0.5) return;
    }
    sendToSource(placeholder);
}

void CameraDeviceSource::setSinkClient(std::shared_ptr<camio::Client> client) {
    platform::MutexLock lock(sinkClientLock_);
    sinkClient_ = std::move(client);
}

// Returns a shared copy, so the client stays alive for the caller even if setSinkClient() replaces
// it once the lock is released.
std::shared_ptr<camio::Client> CameraDeviceSource::currentSinkClient() const {
    platform::MutexLock lock(sinkClientLock_);
    return sinkClient_;
}

void CameraDeviceSource::consumeNextSinkBuffer() {
    // Hops to the timer queue, where the one consume chain lives.
    auto self = shared_from_this();
    timerQueue->async([self] { self->consume(ConsumeCall::start); });
}

void CameraDeviceSource::consume(ConsumeCall call) {
    timerQueue->assertCurrent();
    if (call == ConsumeCall::start && consumeChainAlive_) return;  // the running chain picks the sink up again
    auto client = currentSinkClient();
    if (!sinkRunning || !client) {
        consumeChainAlive_ = false;
        return;
    }
    consumeChainAlive_ = true;
    // On the timer queue, in one order with the placeholder's ticks: a tick that had already
    // chosen the placeholder can no longer send it after the first fed frame.
    sinkStream->stream->consumeSampleBufferFromClient(
        client, platform::weakCallOn(timerQueue, weak_from_this(),
                                     [](CameraDeviceSource& self, std::shared_ptr<media::SampleBuffer> sampleBuffer,
                                        std::uint64_t sequenceNumber, camio::Discontinuity, bool hasMore, OptionalError) {
                                         self.sinkBufferConsumed(std::move(sampleBuffer), sequenceNumber, hasMore);
                                     }));
}

void CameraDeviceSource::sinkBufferConsumed(std::shared_ptr<media::SampleBuffer> sampleBuffer,
                                            std::uint64_t sequenceNumber, bool hasMoreSampleBuffers) {
    timerQueue->assertCurrent();
    if (sampleBuffer && sampleBuffer->imageBuffer()) {
        lastSinkFrame = hostClock_->absoluteTime();
        if (sourceRunning) sendToSource(sampleBuffer->imageBuffer());
        sinkStream->stream->notifyScheduledOutputChanged({sequenceNumber, toNanoseconds(hostClock_->time())});
    }
    // After a frame the next call goes at once even with none more waiting: the platform holds it
    // until the application's next frame arrives, so waiting here only adds wake-ups and latency.
    const bool atOnce = hasMoreSampleBuffers || sampleBuffer;
    auto self = shared_from_this();
    timerQueue->after(atOnce ? dispatch::Duration::zero() : std::chrono::milliseconds(5),
                      [self] { self->consume(ConsumeCall::chain); });
}

void CameraDeviceSource::sendToSource(const std::shared_ptr<media::PixelBuffer>& imageBuffer) {
    // Read once and used for both the sample's timing and the host time passed to send(), so the
    // two agree.
    const media::Time presentation = hostClock_->time();
    const media::SampleTimingInfo timing{frameDuration, presentation, media::Time::invalid()};
    // The frame's own description: a frame of another size or format stays what it is.
    auto description = media::VideoFormatDescription::createForImageBuffer(*imageBuffer);
    if (!description) return;
    auto sample = media::SampleBuffer::createForImageBuffer(imageBuffer, true, description, timing);
    if (!sample) return;
    // The last argument compares pointers, not pixels: it is true just for the placeholder buffer
    // itself.
    sourceStream->send(std::move(sample), toNanoseconds(presentation), imageBuffer == placeholder);
}
