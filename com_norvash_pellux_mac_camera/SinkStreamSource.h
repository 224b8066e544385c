/*
 * Declares the receiving end of the camera: a stream source that admits one application by its
 * signing ID and passes it on to the device source. make() creates the object together with its
 * stream, after which the owner has to set `deviceSource` for a start to have an effect. The
 * mutable members carry no lock and rely on calls arriving on the platform's queue.
 */
#pragma once

#include "platform/camio/Extension.h"
#include "platform/dispatch/Queue.h"

#include <memory>
#include <string>

// A forward declaration is enough for the weak pointer below; code that calls into the device
// source needs its full header.
class CameraDeviceSource;

// The sink stream "Quillory Camera Input" through which the application delivers its frames.
// Lives on the platform's queue.
class SinkStreamSource : public platform::camio::StreamSource, public std::enable_shared_from_this<SinkStreamSource> {
public:
    // The only client allowed to feed the sink: the menu-bar application.
    static inline const std::string applicationBundleIdentifier = "com.norvash.pellux.mac";

    static std::shared_ptr<SinkStreamSource> make(const std::string& localizedName, const std::string& streamID,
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
    // Not set by make(). Being weak, it does not keep the device source alive, and while it is
    // empty or expired, starting and stopping do nothing and still report no error.
    std::weak_ptr<CameraDeviceSource> deviceSource;
    const std::shared_ptr<const platform::camio::StreamFormat> streamFormat;
    // The client accepted last by authorizedToStartStream(), null before the first; startStream()
    // reads it because it receives no client of its own.
    std::shared_ptr<platform::camio::Client> client;
    std::int64_t activeFormatIndex = 0;

    SinkStreamSource(std::shared_ptr<const platform::camio::StreamFormat> streamFormat,
                     std::shared_ptr<platform::camio::Device> device,
                     std::shared_ptr<platform::dispatch::Queue> platformQueue);

private:
    const std::shared_ptr<platform::dispatch::Queue> platformQueue_;
};
