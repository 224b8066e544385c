/*
 * Turns an extension's description into numbered devices and streams and answers property reads
 * about them. Parsing fills one extension, which the caller then adds to the shared list that the
 * lookups search in order. Ids come from one counter across all extensions, and names and formats
 * are kept by the model itself, so references handed out outlast the extension. Callers hold the
 * hardware's mutex throughout.
 */
#include "platform/camio/linux/ObjectModel.h"

namespace platform::camio::deviceside {

// A packet that does not decode leaves the extension untouched. Ids start at 2 and run on: a first
// device with two streams gets 2, its streams 3 and 4, and the next device 5.
bool ObjectModel::parse(const wire::Packet& packet, Extension& extension) {
    const auto description = wire::Description::decode(packet);
    if (!description) return false;
    auto named = [this](const std::string& name) {
        names_.push_back(std::make_shared<const std::string>(name));
        return names_.back();
    };
    // An invalid format gives null but does not reject the stream, which then has no format
    // property.
    auto formatOf = [this](const wire::Description::Stream& stream) -> FormatDescriptionRef {
        auto format = media::VideoFormatDescription::create(stream.codec, stream.width, stream.height);
        if (!format) return nullptr;
        formats_.push_back(std::move(format));
        return formats_.back().get();
    };
    for (std::uint32_t d = 0; d < description->devices.size(); ++d) {
        const auto& described = description->devices[d];
        DeviceRecord device;
        device.id = nextObject_++;
        device.name = named(described.name);
        device.deviceID = described.deviceID;
        for (std::uint32_t s = 0; s < described.streams.size(); ++s) {
            const auto& streamDescribed = described.streams[s];
            auto stream = std::make_shared<StreamRecord>();
            stream->id = nextObject_++;
            stream->name = named(streamDescribed.name);
            stream->streamID = streamDescribed.streamID;
            stream->direction = streamDescribed.direction;
            stream->capacity = streamDescribed.sinkCapacity;
            stream->format = formatOf(streamDescribed);
            // Packets name a stream by these positions, so no device or stream may be skipped or
            // reordered here.
            stream->index = {d, s};
            device.streams.push_back(stream);
        }
        extension.devices.push_back(std::move(device));
    }
    return true;
}

bool ObjectModel::holdsReference(std::uint32_t selector) {
    return selector == kObjectPropertyName || selector == kStreamPropertyFormatDescription;
}

// Appends to ids without clearing it, and reference may be null when just the size is wanted.
Status ObjectModel::answer(ObjectID object, std::uint32_t selector, std::vector<ObjectID>& ids,
                           const void** reference) {
    if (object == kObjectSystemObject) {
        if (selector != kHardwarePropertyDevices) return kHardwareUnknownPropertyError;
        for (auto& e : extensions)
            if (e->alive)
                for (auto& d : e->devices) ids.push_back(d.id);
        return kHardwareNoError;
    }
    // Objects of an ended extension are still answered for until a lookup removes it, although the
    // device list leaves them out.
    for (auto& e : extensions) {
        for (auto& d : e->devices) {
            if (d.id == object) {
                if (selector == kObjectPropertyName) {
                    if (reference) *reference = d.name.get();
                    return kHardwareNoError;
                }
                if (selector != kDevicePropertyStreams) return kHardwareUnknownPropertyError;
                for (auto& s : d.streams) ids.push_back(s->id);
                return kHardwareNoError;
            }
            for (auto& s : d.streams) {
                if (s->id != object) continue;
                if (selector == kObjectPropertyName) {
                    if (reference) *reference = s->name.get();
                    return kHardwareNoError;
                }
                if (selector == kStreamPropertyFormatDescription) {
                    if (!s->format) return kHardwareUnknownPropertyError;
                    if (reference) *reference = s->format;
                    return kHardwareNoError;
                }
                if (selector != kStreamPropertyDirection) return kHardwareUnknownPropertyError;
                // The direction travels as if it were one id, so its size and copying need no case
                // of their own.
                ids.push_back(s->direction);
                return kHardwareNoError;
            }
        }
    }
    return kHardwareBadObjectError;
}

// Device 0 means any, which no real device can have as an id. Ended extensions are found too, so
// callers check alive themselves.
std::pair<std::shared_ptr<Extension>, std::shared_ptr<StreamRecord>> ObjectModel::findStream(ObjectID stream,
                                                                                             ObjectID device) {
    for (auto& e : extensions) {
        for (auto& d : e->devices) {
            for (auto& s : d.streams) {
                if (s->id != stream) continue;
                if (device && d.id != device) return {nullptr, nullptr};
                return {e, s};
            }
        }
    }
    return {nullptr, nullptr};
}

// Keeps the order of the extension list, so two results can be compared directly to notice a
// change.
std::vector<ObjectID> ObjectModel::liveDevices() const {
    std::vector<ObjectID> ids;
    for (auto& e : extensions)
        if (e->alive)
            for (auto& d : e->devices) ids.push_back(d.id);
    return ids;
}

}  // namespace platform::camio::deviceside
