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
    // A property of the system object, a device or a stream: object ids (or the direction) into
    // `ids`, a name into `name`.
    Status answer(ObjectID object, std::uint32_t selector, std::vector<ObjectID>& ids, StringRef* name);
    // The stream and its extension, none when the stream is unknown or not `device`'s.
    std::pair<std::shared_ptr<Extension>, std::shared_ptr<StreamRecord>> findStream(ObjectID stream,
                                                                                    ObjectID device = 0);
    std::vector<ObjectID> liveDevices() const;

private:
    std::deque<std::shared_ptr<const std::string>> names_;  // every name ever answered stays valid
    ObjectID nextObject_ = 2;
};

}  // namespace platform::camio::deviceside
