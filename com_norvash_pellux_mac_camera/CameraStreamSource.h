#pragma once

#include "platform/camio/Extension.h"
#include "platform/dispatch/Queue.h"

#include <memory>
#include <string>

// The output stream "Quillory Camera" that meeting applications open. Lives on the platform's queue.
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

    std::shared_ptr<platform::camio::Stream> stream;
    const std::shared_ptr<platform::camio::Device> device;
    const std::shared_ptr<const platform::camio::StreamFormat> streamFormat;
    std::int64_t activeFormatIndex = 0;

    CameraStreamSource(std::shared_ptr<const platform::camio::StreamFormat> streamFormat,
                       std::shared_ptr<platform::camio::Device> device,
                       std::shared_ptr<platform::dispatch::Queue> platformQueue);

private:
    const std::shared_ptr<platform::dispatch::Queue> platformQueue_;
};
