#include "Provider.h"

#include "CameraStreamSource.h"

#include "platform/dispatch/LoopQueue.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace camio = platform::camio;
using platform::OptionalError;

void fatalError(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

std::shared_ptr<CameraProviderSource> CameraProviderSource::make(std::shared_ptr<platform::dispatch::Queue> clientQueue) {
    return make(std::move(clientQueue), CameraDeviceSource::systemPlatform);
}

std::shared_ptr<CameraProviderSource> CameraProviderSource::make(
    std::shared_ptr<platform::dispatch::Queue> clientQueue,
    const std::function<CameraDeviceSource::Platform(std::shared_ptr<platform::dispatch::Queue>)>& platform) {
    auto source = std::make_shared<CameraProviderSource>();
    source->provider = camio::Provider::make(source, std::move(clientQueue));
    source->deviceSource = CameraDeviceSource::make("Quillory Camera", platform(source->provider->queue()));
    if (auto error = source->provider->addDevice(source->deviceSource->device))
        fatalError("Failed to add device: " + error->localizedDescription);
    return source;
}

OptionalError CameraProviderSource::connectClient(const std::shared_ptr<camio::Client>&) {
    provider->queue()->assertCurrent();
    return std::nullopt;
}

void CameraProviderSource::disconnectClient(const std::shared_ptr<camio::Client>&) { provider->queue()->assertCurrent(); }

camio::PropertySet CameraProviderSource::availableProperties() const { return {camio::property::providerManufacturer}; }

camio::ProviderProperties CameraProviderSource::providerProperties(const camio::PropertySet& properties, OptionalError&) {
    provider->queue()->assertCurrent();
    camio::ProviderProperties answer;
    if (properties.count(camio::property::providerManufacturer)) answer.manufacturer = "Quillory";
    return answer;
}

OptionalError CameraProviderSource::setProviderProperties(const camio::ProviderProperties&) {
    provider->queue()->assertCurrent();
    return std::nullopt;
}

int cameraExtensionMain(std::shared_ptr<camio::Output> output, camio::StartService startService) {
    // The signals that stop the service are taken by one thread of ours, not by whichever thread
    // the kernel picks: every thread started after this inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    platform::dispatch::LoopQueue mainLoop("main");
    static std::shared_ptr<CameraProviderSource> providerSource;  // the one process-wide object
    providerSource = CameraProviderSource::make(nullptr);
    if (!providerSource->provider) fatalError("No provider to start the service with");

    // Every other application sees the camera too (on Linux as a PipeWire node), fed from this
    // process; set up before the service makes the camera reachable.
    if (auto error = providerSource->deviceSource->sourceStream->attachOutput(std::move(output)))
        std::fprintf(stderr, "%s\n", error->localizedDescription.c_str());

    OptionalError error;
    auto service = startService(providerSource->provider, {"com.norvash.pellux.mac.camera"}, error);
    if (!service) fatalError("Failed to start the service: " + (error ? error->localizedDescription : std::string()));

    std::thread([&mainLoop, stopSignals] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        mainLoop.stop();
    }).detach();
    mainLoop.run();
    // The system stopped us: the service withdraws its socket as it goes.
    service.reset();
    std::_Exit(0);
}
