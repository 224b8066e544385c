/*
 * Merges two separate wishes for frames, from clients that start the stream and from an attached
 * output, into one start or stop of the device source. startStream, stopStream and setOutputWanted
 * each record their own flag on the platform queue and leave the decision to update(). Frames
 * travel the other way through send(), which may run on another thread and therefore reads the
 * output under its own mutex rather than relying on the queue.
 */
#include "CameraStreamSource.h"

#include "CameraDeviceSource.h"

#include "platform/base/WeakCall.h"

namespace camio = platform::camio;
using platform::OptionalError;

std::shared_ptr<CameraStreamSource> CameraStreamSource::make(const std::string& localizedName,
                                                             const std::string& streamID,
                                                             std::shared_ptr<const camio::StreamFormat> streamFormat,
                                                             std::shared_ptr<camio::Device> device,
                                                             std::shared_ptr<platform::dispatch::Queue> platformQueue) {
    auto source = std::make_shared<CameraStreamSource>(std::move(streamFormat), std::move(device), std::move(platformQueue));
    // The stream takes the source as an argument, so it is made after the source exists. Until
    // this assignment `stream` is null, and send() dereferences it without a check, which is why
    // instances should come from make() and not straight from the constructor.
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
    // formats() returns a single entry, so 0 is the one valid index.
    if (properties.count(camio::property::streamActiveFormatIndex)) answer.activeFormatIndex = 0;
    if (properties.count(camio::property::streamFrameDuration)) answer.frameDuration = streamFormat->minFrameDuration();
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
    clientsStarted_ = true;
    update();
    return std::nullopt;
}

OptionalError CameraStreamSource::stopStream() {
    platformQueue_->assertCurrent();
    clientsStarted_ = false;
    update();
    return std::nullopt;
}

OptionalError CameraStreamSource::attachOutput(std::shared_ptr<camio::Output> output) {
    if (!output) return std::nullopt;
    {
        platform::MutexLock lock(outputMutex_);
        // Stored before the output starts, so frames sent from another thread in the meantime
        // already reach it.
        output_ = output;
    }
    // This object owns the output through `output_`, so the callback holds it only weakly; a
    // strong reference would form a cycle. It is bound to the platform queue because
    // setOutputWanted asserts that queue.
    return output->start(*streamFormat,
                         platform::weakCallOn(platformQueue_, weak_from_this(), &CameraStreamSource::setOutputWanted));
}

void CameraStreamSource::setOutputWanted(bool wanted) {
    platformQueue_->assertCurrent();
    outputWanted_ = wanted;
    update();
}

void CameraStreamSource::update() {
    platformQueue_->assertCurrent();
    // Only a change of the combined wish reaches the device source. If clients and output both
    // want frames and the clients stop, `run` stays true and nothing happens; when the output then
    // loses interest, `run` becomes false and the source is stopped once.
    const bool run = clientsStarted_ || outputWanted_;
    if (run == running_) return;
    running_ = run;
    auto source = std::dynamic_pointer_cast<CameraDeviceSource>(device->source());
    if (!source) return;
    if (run) {
        source->startSourceStream();
    } else {
        source->stopSourceStream();
    }
}

void CameraStreamSource::send(std::shared_ptr<platform::media::SampleBuffer> sample, std::uint64_t hostTimeInNanoseconds,
                              bool unchanging) {
    std::shared_ptr<camio::Output> output;
    {
        platform::MutexLock lock(outputMutex_);
        // Only the pointer is copied under the lock, so a slow output never blocks attachOutput,
        // and the local reference keeps the output alive during the call.
        output = output_;
    }
    // The output is served first because the next statement moves `sample` away.
    if (output) output->send(sample, unchanging);
    stream->sendSampleBuffer(std::move(sample), camio::kDiscontinuityNone, hostTimeInNanoseconds);
}
