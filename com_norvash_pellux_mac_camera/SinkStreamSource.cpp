/*
 * Lets one particular application feed the camera, and switches the device source's pulling of
 * frames on and off. The order of calls matters: authorizedToStartStream stores the accepted
 * client, and startStream then passes that client on. The device source is reached through a weak
 * pointer that is locked at each use, so this stream does not keep it alive.
 */
#include "SinkStreamSource.h"

#include "CameraDeviceSource.h"

namespace camio = platform::camio;
using platform::OptionalError;

std::shared_ptr<SinkStreamSource> SinkStreamSource::make(const std::string& localizedName, const std::string& streamID,
                                                         std::shared_ptr<const camio::StreamFormat> streamFormat,
                                                         std::shared_ptr<camio::Device> device,
                                                         std::shared_ptr<platform::dispatch::Queue> platformQueue) {
    auto source = std::make_shared<SinkStreamSource>(std::move(streamFormat), std::move(device), std::move(platformQueue));
    // Made after the source because it takes the source as an argument; the constructor alone
    // leaves `stream` null.
    source->stream = camio::Stream::make(localizedName, streamID, camio::Stream::Direction::sink,
                                         camio::Stream::ClockType::hostTime, source);
    return source;
}

SinkStreamSource::SinkStreamSource(std::shared_ptr<const camio::StreamFormat> streamFormat,
                                   std::shared_ptr<camio::Device> device,
                                   std::shared_ptr<platform::dispatch::Queue> platformQueue)
    : device(std::move(device)), streamFormat(std::move(streamFormat)), platformQueue_(std::move(platformQueue)) {}

std::vector<std::shared_ptr<const camio::StreamFormat>> SinkStreamSource::formats() const { return {streamFormat}; }

camio::PropertySet SinkStreamSource::availableProperties() const {
    return {camio::property::streamActiveFormatIndex,       camio::property::streamFrameDuration,
            camio::property::streamSinkBufferQueueSize,     camio::property::streamSinkBuffersRequiredForStartup,
            camio::property::streamSinkBufferUnderrunCount, camio::property::streamSinkEndOfData};
}

camio::StreamProperties SinkStreamSource::streamProperties(const camio::PropertySet& properties, OptionalError&) {
    platformQueue_->assertCurrent();
    camio::StreamProperties answer;
    if (properties.count(camio::property::streamActiveFormatIndex)) answer.activeFormatIndex = 0;
    if (properties.count(camio::property::streamFrameDuration)) answer.frameDuration = streamFormat->minFrameDuration();
    // One queued buffer is the whole queue and also enough to start, so the sink does not wait to
    // collect several frames first.
    if (properties.count(camio::property::streamSinkBufferQueueSize)) answer.sinkBufferQueueSize = 1;
    if (properties.count(camio::property::streamSinkBuffersRequiredForStartup)) answer.sinkBuffersRequiredForStartup = 1;
    return answer;
}

OptionalError SinkStreamSource::setStreamProperties(const camio::StreamProperties& properties) {
    platformQueue_->assertCurrent();
    // A request that carries no index leaves the stored one as it was.
    if (properties.activeFormatIndex) activeFormatIndex = *properties.activeFormatIndex;
    return std::nullopt;
}

bool SinkStreamSource::authorizedToStartStream(const std::shared_ptr<camio::Client>& candidate) {
    platformQueue_->assertCurrent();
    // The null test must come first, since the identifier is read through the pointer. A refused
    // candidate returns before the assignment and so does not displace a client accepted earlier.
    if (!candidate || candidate->signingID() != applicationBundleIdentifier) return false;
    client = candidate;
    return true;
}

OptionalError SinkStreamSource::startStream() {
    platformQueue_->assertCurrent();
    auto source = deviceSource.lock();
    // Without an accepted client, or once the device source is gone, nothing is started.
    if (client && source) {
        // The client and the flag are set before the loop is kicked off, because it runs on
        // `timerQueue` and may look at both before this method returns.
        source->setSinkClient(client);
        source->sinkRunning = true;
        source->consumeNextSinkBuffer();
    }
    return std::nullopt;
}

OptionalError SinkStreamSource::stopStream() {
    platformQueue_->assertCurrent();
    if (auto source = deviceSource.lock()) {
        // Reverse order of startStream: the flag drops before the client is cleared, so neither
        // method leaves the flag raised with no client set.
        source->sinkRunning = false;
        source->setSinkClient(nullptr);
    }
    return std::nullopt;
}
