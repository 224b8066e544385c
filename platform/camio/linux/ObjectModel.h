#pragma once

#include "platform/camio/Hardware.h"
#include "platform/camio/linux/Peer.h"
#include "platform/camio/linux/Wire.h"
#include "platform/media/SimpleQueue.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform::camio::deviceside {

struct StreamRecord {
    ObjectID id = 0;
    std::shared_ptr<const std::string> name;
    std::string streamID;
    std::uint32_t direction = 0;  // 0 output, 1 sink
    std::uint32_t capacity = 1;
    FormatDescriptionRef format = nullptr;  // none when the extension described no valid format
    // Where the extension's description put it: how packets name it.
    wire::StreamIndex index;
    // Guarded by the hardware's mutex.
    std::shared_ptr<media::SimpleQueue> queue;
    QueueAlteredProc altered;
    // On the I/O queue only.
    bool started = false;
    std::uint64_t nextSequence = 1;
    std::deque<std::uint64_t> inFlight;
};

struct DeviceRecord {
    ObjectID id = 0;
    std::shared_ptr<const std::string> name;
    std::string deviceID;
    std::vector<std::shared_ptr<StreamRecord>> streams;
};

// One running extension. Its socket lives on the I/O queue.
struct Extension {
    std::string path;
    std::shared_ptr<wire::Peer> peer;
    std::vector<DeviceRecord> devices;
    std::atomic<bool> alive{true};
    bool lost = false;  // on the I/O queue: its end has been dealt with
    std::uint32_t nextRequest = 1;
    std::map<std::uint32_t, std::promise<Status>> requests;
};

// The objects the hardware answers for: the devices and streams every running extension described,
// each with the object id it was given. Guarded by the hardware's mutex.
class ObjectModel {
public:
    std::vector<std::shared_ptr<Extension>> extensions;

    // Gives every device and stream of the description in `packet` an object id; false when the
    // packet is no description.
    bool parse(const wire::Packet& packet, Extension& extension);
    // Whether a property's data is one reference (a name, a format description) rather than ids.
    static bool holdsReference(std::uint32_t selector);
    // A property of the system object, a device or a stream: object ids (or the direction) into
    // `ids`, or the reference into `reference` (a StringRef or a FormatDescriptionRef).
    Status answer(ObjectID object, std::uint32_t selector, std::vector<ObjectID>& ids, const void** reference);
    // The stream and its extension, none when the stream is unknown or not `device`'s.
    std::pair<std::shared_ptr<Extension>, std::shared_ptr<StreamRecord>> findStream(ObjectID stream,
                                                                                    ObjectID device = 0);
    std::vector<ObjectID> liveDevices() const;

private:
    // Every name and format description ever answered stays valid.
    std::deque<std::shared_ptr<const std::string>> names_;
    std::deque<std::shared_ptr<const media::VideoFormatDescription>> formats_;
    ObjectID nextObject_ = 2;
};

}  // namespace platform::camio::deviceside
