#pragma once

#include "platform/base/Mutex.h"
#include "platform/camio/Extension.h"
#include "platform/camio/Output.h"
#include "platform/dispatch/Queue.h"

#include <memory>
#include <string>

// The output stream "Quillory Camera" that meeting applications open, through the service or
// through an output of this process (the PipeWire camera). It runs while either wants frames.
// Lives on the platform's queue; send() is called from any thread.
class CameraStreamSource : public platform::camio::StreamSource,
                           public std::enable_shared_from_this<CameraStreamSource> {
public:
    static std::shared_ptr<CameraStreamSource> make(const std::string& localizedName, const std::string& streamID,
                                                    std::shared_ptr<const platform::camio::StreamFormat> streamFormat,
                                                    std::shared_ptr<platform::camio::Device> device,
                                                    std::shared_ptr<platform::dispatch::Queue> platformQueue);

    std::vector<std::shared_ptr<const platform::camio::StreamFormat>> formats() const override;
    platform::camio::PropertySet availableProperties() const override;
    platform::camio::StreamProperties streamProperties(const platform::camio::PropertySet& properties,
                                                       platform::OptionalError& error) override;
    platform::OptionalError setStreamProperties(const platform::camio::StreamProperties& properties) override;
    bool authorizedToStartStream(const std::shared_ptr<platform::camio::Client>& client) override;
    platform::OptionalError startStream() override;
    platform::OptionalError stopStream() override;

    // Feeds `output` every frame this stream sends and runs the stream while the output wants
    // frames. Once, before the service starts.
    platform::OptionalError attachOutput(std::shared_ptr<platform::camio::Output> output);
    // One frame to every client that started the stream and to the output. `unchanging`: the
    // placeholder, whose pixels never change.
    void send(std::shared_ptr<platform::media::SampleBuffer> sample, std::uint64_t hostTimeInNanoseconds, bool unchanging);

    std::shared_ptr<platform::camio::Stream> stream;
    const std::shared_ptr<platform::camio::Device> device;
    const std::shared_ptr<const platform::camio::StreamFormat> streamFormat;
    std::int64_t activeFormatIndex = 0;

    CameraStreamSource(std::shared_ptr<const platform::camio::StreamFormat> streamFormat,
                       std::shared_ptr<platform::camio::Device> device,
                       std::shared_ptr<platform::dispatch::Queue> platformQueue);

private:
    void setOutputWanted(bool wanted);
    // Starts or stops the device's source as the clients and the output want.
    void update();

    const std::shared_ptr<platform::dispatch::Queue> platformQueue_;
    // On the platform's queue.
    bool clientsStarted_ GUARDED_BY(*platformQueue_) = false;
    bool outputWanted_ GUARDED_BY(*platformQueue_) = false;
    bool running_ GUARDED_BY(*platformQueue_) = false;
    mutable platform::Mutex outputMutex_;
    std::shared_ptr<platform::camio::Output> output_ GUARDED_BY(outputMutex_);
};
