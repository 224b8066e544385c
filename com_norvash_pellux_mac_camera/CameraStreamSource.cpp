#include "CameraStreamSource.h"

#include "CameraDeviceSource.h"

namespace camio = platform::camio;
using platform::OptionalError;

std::shared_ptr<CameraStreamSource> CameraStreamSource::make(const std::string& localizedName,
                                                             const std::string& streamID,
                                                             std::shared_ptr<const camio::StreamFormat> streamFormat,
                                                             std::shared_ptr<camio::Device> device,
                                                             std::shared_ptr<platform::dispatch::Queue> platformQueue) {
    auto source = std::make_shared<CameraStreamSource>(std::move(streamFormat), std::move(device), std::move(platformQueue));
    source->stream = camio::Stream::make(localizedName, streamID, camio::Stream::Direction::source,
                                         camio::Stream::ClockType::hostTime, source);
    return source;
}

CameraStreamSource::CameraStreamSource(std::shared_ptr<const camio::StreamFormat> streamFormat,
                                       std::shared_ptr<camio::Device> device,
                                       std::shared_ptr<platform::dispatch::Queue> platformQueue)
    : device(std::move(device)), streamFormat(std::move(streamFormat)), platformQueue_(std::move(platformQueue)) {}

std::vector<std::shared_ptr<const camio::StreamFormat>> CameraStreamSource::formats() const { return {streamFormat}; }

camio::PropertySet CameraStreamSource::availableProperties() const {
    return {camio::property::streamActiveFormatIndex, camio::property::streamFrameDuration};
}

camio::StreamProperties CameraStreamSource::streamProperties(const camio::PropertySet& properties, OptionalError&) {
    platformQueue_->assertCurrent();
    camio::StreamProperties answer;
    if (properties.count(camio::property::streamActiveFormatIndex)) answer.activeFormatIndex = 0;
    if (properties.count(camio::property::streamFrameDuration)) answer.frameDuration = platform::media::Time::make(1, 30);
    return answer;
}

OptionalError CameraStreamSource::setStreamProperties(const camio::StreamProperties& properties) {
    platformQueue_->assertCurrent();
    if (properties.activeFormatIndex) activeFormatIndex = *properties.activeFormatIndex;
    return std::nullopt;
}

bool CameraStreamSource::authorizedToStartStream(const std::shared_ptr<camio::Client>&) { return true; }

OptionalError CameraStreamSource::startStream() {
    platformQueue_->assertCurrent();
    if (auto source = std::dynamic_pointer_cast<CameraDeviceSource>(device->source())) source->startSourceStream();
    return std::nullopt;
}

OptionalError CameraStreamSource::stopStream() {
    platformQueue_->assertCurrent();
    if (auto source = std::dynamic_pointer_cast<CameraDeviceSource>(device->source())) source->stopSourceStream();
    return std::nullopt;
}
