#pragma once

#include "platform/base/Error.h"
#include "platform/base/Mutex.h"
#include "platform/dispatch/Queue.h"
#include "platform/media/FormatDescription.h"
#include "platform/media/SampleBuffer.h"
#include "platform/media/Time.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

// The extension side of the camera framework: the provider, its devices and their streams, which
// the platform runs and calls into through the source interfaces below.
namespace platform::camio {

using PropertyKey = std::string;
using PropertySet = std::set<PropertyKey>;

namespace property {
inline const PropertyKey providerManufacturer = "CMIOExtensionPropertyProviderManufacturer";
inline const PropertyKey deviceTransportType = "CMIOExtensionPropertyDeviceTransportType";
inline const PropertyKey deviceModel = "CMIOExtensionPropertyDeviceModel";
inline const PropertyKey streamActiveFormatIndex = "CMIOExtensionPropertyStreamActiveFormatIndex";
inline const PropertyKey streamFrameDuration = "CMIOExtensionPropertyStreamFrameDuration";
inline const PropertyKey streamSinkBufferQueueSize = "CMIOExtensionPropertyStreamSinkBufferQueueSize";
inline const PropertyKey streamSinkBuffersRequiredForStartup = "CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup";
inline const PropertyKey streamSinkBufferUnderrunCount = "CMIOExtensionPropertyStreamSinkBufferUnderrunCount";
inline const PropertyKey streamSinkEndOfData = "CMIOExtensionPropertyStreamSinkEndOfData";
}  // namespace property

// Transport type of a virtual device ('virt').
constexpr std::uint32_t kTransportTypeVirtual = 0x76697274;

// Property value objects: each made from an empty dictionary; a field is present only when set.
struct ProviderProperties {
    std::optional<std::string> manufacturer;
    bool operator==(const ProviderProperties&) const = default;
};

struct DeviceProperties {
    std::optional<std::uint32_t> transportType;
    std::optional<std::string> model;
    bool operator==(const DeviceProperties&) const = default;
};

struct StreamProperties {
    std::optional<std::int64_t> activeFormatIndex;
    std::optional<media::Time> frameDuration;
    std::optional<std::uint32_t> sinkBufferQueueSize;
    std::optional<std::uint32_t> sinkBuffersRequiredForStartup;
    std::optional<std::uint32_t> sinkBufferUnderrunCount;
    std::optional<bool> sinkEndOfData;
    bool operator==(const StreamProperties&) const = default;
};

// One connected application. Its signing identifier is what the platform established about the
// process (never what the process claims); none when it is not a signed application.
class Client {
public:
    Client(std::string clientID, std::optional<std::string> signingID, pid_t pid)
        : clientID_(std::move(clientID)), signingID_(std::move(signingID)), pid_(pid) {}

    const std::string& clientID() const { return clientID_; }
    const std::optional<std::string>& signingID() const { return signingID_; }
    pid_t pid() const { return pid_; }

private:
    std::string clientID_;
    std::optional<std::string> signingID_;
    pid_t pid_;
};

class StreamFormat {
public:
    StreamFormat(std::shared_ptr<const media::VideoFormatDescription> formatDescription, media::Time maxFrameDuration,
                 media::Time minFrameDuration, std::optional<std::vector<media::Time>> validFrameDurations)
        : formatDescription_(std::move(formatDescription)), maxFrameDuration_(maxFrameDuration),
          minFrameDuration_(minFrameDuration), validFrameDurations_(std::move(validFrameDurations)) {}

    const std::shared_ptr<const media::VideoFormatDescription>& formatDescription() const { return formatDescription_; }
    media::Time maxFrameDuration() const { return maxFrameDuration_; }
    media::Time minFrameDuration() const { return minFrameDuration_; }
    const std::optional<std::vector<media::Time>>& validFrameDurations() const { return validFrameDurations_; }

private:
    std::shared_ptr<const media::VideoFormatDescription> formatDescription_;
    media::Time maxFrameDuration_;
    media::Time minFrameDuration_;
    std::optional<std::vector<media::Time>> validFrameDurations_;
};

// --- What the extension implements (called on the provider's queue) ---------------------------

class ProviderSource {
public:
    virtual ~ProviderSource() = default;
    virtual OptionalError connectClient(const std::shared_ptr<Client>& client) = 0;
    virtual void disconnectClient(const std::shared_ptr<Client>& client) = 0;
    virtual PropertySet availableProperties() const = 0;
    virtual ProviderProperties providerProperties(const PropertySet& properties, OptionalError& error) = 0;
    virtual OptionalError setProviderProperties(const ProviderProperties& properties) = 0;
};

class DeviceSource {
public:
    virtual ~DeviceSource() = default;
    virtual PropertySet availableProperties() const = 0;
    virtual DeviceProperties deviceProperties(const PropertySet& properties, OptionalError& error) = 0;
    virtual OptionalError setDeviceProperties(const DeviceProperties& properties) = 0;
};

class StreamSource {
public:
    virtual ~StreamSource() = default;
    virtual std::vector<std::shared_ptr<const StreamFormat>> formats() const = 0;
    virtual PropertySet availableProperties() const = 0;
    virtual StreamProperties streamProperties(const PropertySet& properties, OptionalError& error) = 0;
    virtual OptionalError setStreamProperties(const StreamProperties& properties) = 0;
    virtual bool authorizedToStartStream(const std::shared_ptr<Client>& client) = 0;
    virtual OptionalError startStream() = 0;
    virtual OptionalError stopStream() = 0;
};

// --- Platform objects --------------------------------------------------------------------------

using Discontinuity = std::uint32_t;
constexpr Discontinuity kDiscontinuityNone = 0;

struct ScheduledOutput {
    std::uint64_t sequenceNumber = 0;
    std::uint64_t hostTimeInNanoseconds = 0;
};

class Stream;

// What runs the streams: the service's transport, or a test's fake. Thread-safe.
class StreamHost {
public:
    using ConsumeCompletion = std::function<void(std::shared_ptr<media::SampleBuffer> sampleBuffer,
                                                 std::uint64_t sequenceNumber, Discontinuity discontinuity,
                                                 bool hasMoreSampleBuffers, OptionalError error)>;
    virtual ~StreamHost() = default;
    // Must call `completion` exactly once, later, on a thread of its own.
    virtual void consume(Stream& stream, const std::shared_ptr<Client>& client, ConsumeCompletion completion) = 0;
    virtual void scheduledOutputChanged(Stream& stream, const ScheduledOutput& output) = 0;
    virtual void send(Stream& stream, std::shared_ptr<media::SampleBuffer> sampleBuffer, Discontinuity discontinuity,
                      std::uint64_t hostTimeInNanoseconds) = 0;
};

// One stream of a device. Thread-safe: the extension consumes and sends from any thread.
class Stream {
public:
    enum class Direction { source = 0, sink = 1 };
    enum class ClockType { hostTime = 0, linkedCoreAudioDeviceUID = 1, custom = 2 };
    using ConsumeCompletion = StreamHost::ConsumeCompletion;

    static std::shared_ptr<Stream> make(std::string localizedName, std::string streamID, Direction direction,
                                        ClockType clockType, std::weak_ptr<StreamSource> source);

    const std::string& localizedName() const { return localizedName_; }
    const std::string& streamID() const { return streamID_; }
    Direction direction() const { return direction_; }
    ClockType clockType() const { return clockType_; }
    std::shared_ptr<StreamSource> source() const { return source_.lock(); }

    // Exactly one later completion: a sample buffer or none, its sequence number, discontinuity
    // flags, whether more are waiting, an error or none.
    void consumeSampleBufferFromClient(const std::shared_ptr<Client>& client, ConsumeCompletion completion);
    void notifyScheduledOutputChanged(const ScheduledOutput& output);
    void sendSampleBuffer(std::shared_ptr<media::SampleBuffer> sampleBuffer, Discontinuity discontinuity,
                          std::uint64_t hostTimeInNanoseconds);

    // The platform side: who carries the stream's frames once the service runs.
    void attach(std::weak_ptr<StreamHost> host);

    Stream(std::string localizedName, std::string streamID, Direction direction, ClockType clockType,
           std::weak_ptr<StreamSource> source);

private:
    std::shared_ptr<StreamHost> host() const;

    std::string localizedName_;
    std::string streamID_;
    Direction direction_;
    ClockType clockType_;
    std::weak_ptr<StreamSource> source_;
    mutable Mutex mutex_;
    std::weak_ptr<StreamHost> host_ GUARDED_BY(mutex_);
};

class Device {
public:
    static std::shared_ptr<Device> make(std::string localizedName, std::string deviceID,
                                        std::optional<std::string> legacyDeviceID, std::weak_ptr<DeviceSource> source);

    const std::string& localizedName() const { return localizedName_; }
    const std::string& deviceID() const { return deviceID_; }
    const std::optional<std::string>& legacyDeviceID() const { return legacyDeviceID_; }
    std::shared_ptr<DeviceSource> source() const { return source_.lock(); }

    // Streams keep the order in which they were added. Fails for no stream, or one added before.
    OptionalError addStream(std::shared_ptr<Stream> stream);
    std::vector<std::shared_ptr<Stream>> streams() const;

    Device(std::string localizedName, std::string deviceID, std::optional<std::string> legacyDeviceID,
           std::weak_ptr<DeviceSource> source);

private:
    std::string localizedName_;
    std::string deviceID_;
    std::optional<std::string> legacyDeviceID_;
    std::weak_ptr<DeviceSource> source_;
    mutable Mutex mutex_;
    std::vector<std::shared_ptr<Stream>> streams_ GUARDED_BY(mutex_);
};

class Provider {
public:
    // Without a client queue the provider makes a serial queue of its own, on which the platform
    // then calls every source.
    static std::shared_ptr<Provider> make(std::weak_ptr<ProviderSource> source,
                                          std::shared_ptr<dispatch::Queue> clientQueue);

    std::shared_ptr<ProviderSource> source() const { return source_.lock(); }
    const std::shared_ptr<dispatch::Queue>& queue() const { return queue_; }

    // Fails for no device, one added before, or one without streams.
    OptionalError addDevice(std::shared_ptr<Device> device);
    std::vector<std::shared_ptr<Device>> devices() const;

    Provider(std::weak_ptr<ProviderSource> source, std::shared_ptr<dispatch::Queue> queue);

private:
    std::weak_ptr<ProviderSource> source_;
    std::shared_ptr<dispatch::Queue> queue_;
    mutable Mutex mutex_;
    std::vector<std::shared_ptr<Device>> devices_ GUARDED_BY(mutex_);
};

// The running service that makes a provider's devices reachable from the device side. It lives
// as long as its owner keeps it.
class Service {
public:
    virtual ~Service() = default;
};

// What the service is published as: the extension's bundle identifier.
struct ServiceInfo {
    std::string bundleIdentifier;
};

// Starts serving the provider; none and an error when it cannot. The process entry hands in the
// transport's (platform/camio/linux/Service.h).
using StartService = std::function<std::unique_ptr<Service>(std::shared_ptr<Provider> provider, const ServiceInfo& info,
                                                            OptionalError& error)>;

}  // namespace platform::camio
