/*
 * Builds the tree a camera extension offers, a provider of devices that hold streams, and passes
 * each stream's frame traffic to the host attached to it. Streams must be added to a device before
 * the device is added to the provider, which refuses one without streams. Sources and hosts are
 * held weakly, so these objects keep neither alive. Without a living host, sends and output
 * notices are dropped, while a consume request still gets an error through its completion. Each
 * object guards what can change after construction with its own mutex.
 */
#include "platform/camio/Extension.h"

#include <thread>

namespace platform::camio {

namespace {

Error camioError(int code, std::string text) { return Error("camio", code, std::move(text)); }

}  // namespace

std::shared_ptr<Stream> Stream::make(std::string localizedName, std::string streamID, Direction direction,
                                     ClockType clockType, std::weak_ptr<StreamSource> source) {
    return std::make_shared<Stream>(std::move(localizedName), std::move(streamID), direction, clockType,
                                    std::move(source));
}

Stream::Stream(std::string localizedName, std::string streamID, Direction direction, ClockType clockType,
               std::weak_ptr<StreamSource> source)
    : localizedName_(std::move(localizedName)), streamID_(std::move(streamID)), direction_(direction),
      clockType_(clockType), source_(std::move(source)) {}

// Gives a strong reference, so the host cannot be destroyed during the call made on it. The lock
// ends on return, before that call, so a host may call back into the stream without deadlock. Null
// before attach, or once the host is gone.
std::shared_ptr<StreamHost> Stream::host() const {
    MutexLock lock(mutex_);
    return host_.lock();
}

void Stream::attach(std::weak_ptr<StreamHost> host) {
    MutexLock lock(mutex_);
    host_ = std::move(host);
}

void Stream::consumeSampleBufferFromClient(const std::shared_ptr<Client>& client, ConsumeCompletion completion) {
    // With nobody to take the result, the request must not reach the host, which could use up a
    // buffer for it.
    if (!completion) return;
    auto runner = host();
    if (!runner || direction_ != Direction::sink || !client) {
        // Still exactly one completion, never from inside the caller.
        std::thread([completion = std::move(completion)] {
            // The thread holds only the completion and nothing of the stream, so the stream may be
            // destroyed before this runs.
            completion(nullptr, 0, kDiscontinuityNone, false, camioError(1, "The stream cannot consume now."));
        }).detach();
        return;
    }
    runner->consume(*this, client, std::move(completion));
}

void Stream::notifyScheduledOutputChanged(const ScheduledOutput& output) {
    if (auto runner = host()) runner->scheduledOutputChanged(*this, output);
}

void Stream::sendSampleBuffer(std::shared_ptr<media::SampleBuffer> sampleBuffer, Discontinuity discontinuity,
                              std::uint64_t hostTimeInNanoseconds) {
    // A sink stream, or a sample without an image, drops the frame silently; the caller gets no
    // error.
    if (!sampleBuffer || !sampleBuffer->imageBuffer() || direction_ != Direction::source) return;
    if (auto runner = host()) runner->send(*this, std::move(sampleBuffer), discontinuity, hostTimeInNanoseconds);
}

std::shared_ptr<Device> Device::make(std::string localizedName, std::string deviceID,
                                     std::optional<std::string> legacyDeviceID, std::weak_ptr<DeviceSource> source) {
    return std::make_shared<Device>(std::move(localizedName), std::move(deviceID), std::move(legacyDeviceID),
                                    std::move(source));
}

Device::Device(std::string localizedName, std::string deviceID, std::optional<std::string> legacyDeviceID,
               std::weak_ptr<DeviceSource> source)
    : localizedName_(std::move(localizedName)), deviceID_(std::move(deviceID)),
      legacyDeviceID_(std::move(legacyDeviceID)), source_(std::move(source)) {}

OptionalError Device::addStream(std::shared_ptr<Stream> stream) {
    if (!stream) return camioError(2, "No stream to add.");
    MutexLock lock(mutex_);
    for (const auto& existing : streams_) {
        // A different object with an ID already in the list counts as a duplicate too. The search
        // and the push_back share one lock, so two threads adding the same ID cannot both succeed.
        if (existing == stream || existing->streamID() == stream->streamID())
            return camioError(3, "The stream \"" + stream->localizedName() + "\" was added before.");
    }
    streams_.push_back(std::move(stream));
    return std::nullopt;
}

std::vector<std::shared_ptr<Stream>> Device::streams() const {
    MutexLock lock(mutex_);
    // A copy, so callers can walk it without the lock; streams added later do not show up in it.
    return streams_;
}

std::shared_ptr<Provider> Provider::make(std::weak_ptr<ProviderSource> source,
                                         std::shared_ptr<dispatch::Queue> clientQueue) {
    if (!clientQueue) clientQueue = dispatch::makeSerialQueue("camio.provider", dispatch::Priority::userInteractive);
    return std::make_shared<Provider>(std::move(source), std::move(clientQueue));
}

Provider::Provider(std::weak_ptr<ProviderSource> source, std::shared_ptr<dispatch::Queue> queue)
    : source_(std::move(source)), queue_(std::move(queue)) {}

OptionalError Provider::addDevice(std::shared_ptr<Device> device) {
    if (!device) return camioError(4, "No device to add.");
    // Asked before the provider's mutex is taken: streams() locks the device's own mutex, and this
    // way the two are never held together.
    if (device->streams().empty()) return camioError(5, "The device \"" + device->localizedName() + "\" has no streams.");
    MutexLock lock(mutex_);
    for (const auto& existing : devices_) {
        if (existing == device || existing->deviceID() == device->deviceID())
            return camioError(6, "The device \"" + device->localizedName() + "\" was added before.");
    }
    devices_.push_back(std::move(device));
    return std::nullopt;
}

std::vector<std::shared_ptr<Device>> Provider::devices() const {
    MutexLock lock(mutex_);
    return devices_;
}

}  // namespace platform::camio
