#pragma once

#include "CameraDeviceSource.h"

#include "platform/camio/Extension.h"
#include "platform/camio/Output.h"
#include "platform/dispatch/Queue.h"

#include <memory>

// The extension as a whole, as the platform sees it: registers the one camera device.
// Lives on the platform's queue (the provider's queue); constructed on the main thread.
class CameraProviderSource : public platform::camio::ProviderSource,
                             public std::enable_shared_from_this<CameraProviderSource> {
public:
    // Without a client queue the platform calls on a queue of its own. Ends the process with a
    // fatal message when the device cannot be registered.
    static std::shared_ptr<CameraProviderSource> make(std::shared_ptr<platform::dispatch::Queue> clientQueue);
    // Tests choose where the device source runs and which clock it reads.
    static std::shared_ptr<CameraProviderSource> make(
        std::shared_ptr<platform::dispatch::Queue> clientQueue,
        const std::function<CameraDeviceSource::Platform(std::shared_ptr<platform::dispatch::Queue>)>& platform);

    platform::OptionalError connectClient(const std::shared_ptr<platform::camio::Client>& client) override;
    void disconnectClient(const std::shared_ptr<platform::camio::Client>& client) override;
    platform::camio::PropertySet availableProperties() const override;
    platform::camio::ProviderProperties providerProperties(const platform::camio::PropertySet& properties,
                                                           platform::OptionalError& error) override;
    platform::OptionalError setProviderProperties(const platform::camio::ProviderProperties& properties) override;

    std::shared_ptr<platform::camio::Provider> provider;
    std::shared_ptr<CameraDeviceSource> deviceSource;

    CameraProviderSource() = default;
};

// Ends the process with `message` on standard error (the only way the extension ever stops itself).
[[noreturn]] void fatalError(const std::string& message);

// The process entry: registers the camera, hands its output stream to `output` (none: the service
// alone), starts the service with `startService` and runs the main loop.
int cameraExtensionMain(std::shared_ptr<platform::camio::Output> output, platform::camio::StartService startService);
