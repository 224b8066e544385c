#include "platform/camio/Hardware.h"
#include "platform/camio/linux/Peer.h"
#include "platform/camio/linux/Wire.h"
#include "platform/dispatch/linux/AsioQueue.h"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <tuple>

namespace platform::camio {

namespace {

using media::UniqueFd;
using namespace std::chrono_literals;

constexpr auto replyTimeout = 2s;
constexpr std::int32_t outputQueueCapacity = 8;

struct StreamRecord {
    ObjectID id = 0;
    std::shared_ptr<const std::string> name;
    std::string streamID;
    std::uint32_t direction = 0;  // 0 output, 1 sink
    std::uint32_t capacity = 1;
    // Where the extension's description put it: how packets name it.
    std::uint32_t deviceIndex = 0;
    std::uint32_t streamIndex = 0;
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

// Connects and reads the extension's description, on the calling thread, within a second.
UniqueFd connectTo(const std::string& path, wire::Packet& description) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return {};
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    if (wire::send(fd.get(), wire::Writer(wire::Type::hello).put(wire::magic).put(wire::version).take()) != 1) return {};
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return {};
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return {};
        const auto result = wire::receive(fd.get(), description);
        if (result == wire::ReceiveResult::packet) break;
        if (result != wire::ReceiveResult::wouldBlock) return {};
    }
    return fd;
}

class LinuxHardware : public Hardware, public std::enable_shared_from_this<LinuxHardware> {
public:
    LinuxHardware() : io_(std::make_shared<dispatch::AsioQueue>("camio.hardware", dispatch::Priority::userInteractive)) {}

    ~LinuxHardware() override {
        auto closeAll = [this] {
            for (auto& e : extensions_) e->peer->close();
        };
        // The last owner may let go inside one of our own tasks.
        if (io_->isCurrent()) {
            closeAll();
        } else {
            io_->sync(closeAll);
        }
    }

    Status getPropertyDataSize(ObjectID object, const PropertyAddress& address, std::uint32_t, const void*,
                               std::uint32_t& dataSize) override {
        if (address.scope != kObjectPropertyScopeGlobal || address.element != kObjectPropertyElementMain)
            return kHardwareUnknownPropertyError;
        if (object == kObjectSystemObject && address.selector == kHardwarePropertyDevices) rescan();
        std::lock_guard lock(mutex_);
        std::vector<ObjectID> ids;
        if (Status status = answer(object, address.selector, ids, nullptr); status != kHardwareNoError) return status;
        dataSize = address.selector == kObjectPropertyName ? sizeof(StringRef)
                                                            : static_cast<std::uint32_t>(ids.size() * sizeof(ObjectID));
        return kHardwareNoError;
    }

    Status getPropertyData(ObjectID object, const PropertyAddress& address, std::uint32_t, const void*,
                           std::uint32_t dataSize, std::uint32_t& dataUsed, void* data) override {
        if (address.scope != kObjectPropertyScopeGlobal || address.element != kObjectPropertyElementMain)
            return kHardwareUnknownPropertyError;
        if (object == kObjectSystemObject && address.selector == kHardwarePropertyDevices) rescan();
        std::lock_guard lock(mutex_);
        std::vector<ObjectID> ids;
        StringRef name = nullptr;
        if (Status status = answer(object, address.selector, ids, &name); status != kHardwareNoError) return status;
        if (address.selector == kObjectPropertyName) {
            if (dataSize < sizeof name || !data) return kHardwareBadPropertySizeError;
            std::memcpy(data, &name, sizeof name);
            dataUsed = sizeof name;
            return kHardwareNoError;
        }
        const std::size_t count = std::min<std::size_t>(ids.size(), dataSize / sizeof(ObjectID));
        if (count && !data) return kHardwareBadPropertySizeError;
        if (count) std::memcpy(data, ids.data(), count * sizeof(ObjectID));
        dataUsed = static_cast<std::uint32_t>(count * sizeof(ObjectID));
        return kHardwareNoError;
    }

    Status copyBufferQueue(ObjectID stream, QueueAlteredProc altered, std::shared_ptr<media::SimpleQueue>& queue) override {
        std::lock_guard lock(mutex_);
        auto [extension, record] = findStream(stream);
        if (!record) return kHardwareBadStreamError;
        if (!extension->alive) return kHardwareNotRunningError;
        if (!record->queue) {
            record->queue = media::SimpleQueue::create(record->direction == 1 ? static_cast<std::int32_t>(record->capacity)
                                                                              : outputQueueCapacity);
            if (record->direction == 1) {
                std::weak_ptr<LinuxHardware> weak = weak_from_this();
                std::weak_ptr<Extension> weakExtension = extension;
                record->queue->setEnqueueObserver([weak, weakExtension, record](const std::shared_ptr<media::SampleBuffer>& sample) {
                    auto self = weak.lock();
                    if (!self) return;
                    self->io_->async([self, weakExtension, record, sample] {
                        if (auto e = weakExtension.lock()) self->sendSample(e, record, sample);
                    });
                });
            }
        }
        record->altered = std::move(altered);
        queue = record->queue;
        return kHardwareNoError;
    }

    Status startStream(ObjectID device, ObjectID stream) override { return request(wire::Type::start, device, stream); }
    Status stopStream(ObjectID device, ObjectID stream) override { return request(wire::Type::stop, device, stream); }

private:
    // Under the mutex.
    Status answer(ObjectID object, std::uint32_t selector, std::vector<ObjectID>& ids, StringRef* name) {
        if (object == kObjectSystemObject) {
            if (selector != kHardwarePropertyDevices) return kHardwareUnknownPropertyError;
            for (auto& e : extensions_)
                if (e->alive)
                    for (auto& d : e->devices) ids.push_back(d.id);
            return kHardwareNoError;
        }
        for (auto& e : extensions_) {
            for (auto& d : e->devices) {
                if (d.id == object) {
                    if (selector == kObjectPropertyName) {
                        if (name) *name = d.name.get();
                        return kHardwareNoError;
                    }
                    if (selector != kDevicePropertyStreams) return kHardwareUnknownPropertyError;
                    for (auto& s : d.streams) ids.push_back(s->id);
                    return kHardwareNoError;
                }
                for (auto& s : d.streams) {
                    if (s->id != object) continue;
                    if (selector == kObjectPropertyName) {
                        if (name) *name = s->name.get();
                        return kHardwareNoError;
                    }
                    if (selector != kStreamPropertyDirection) return kHardwareUnknownPropertyError;
                    ids.push_back(s->direction);
                    return kHardwareNoError;
                }
            }
        }
        return kHardwareBadObjectError;
    }

    // Under the mutex.
    std::pair<std::shared_ptr<Extension>, std::shared_ptr<StreamRecord>> findStream(ObjectID stream,
                                                                                    ObjectID device = 0) {
        for (auto& e : extensions_) {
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

    // The client's queue and its listener, as copyBufferQueue last set them.
    std::pair<std::shared_ptr<media::SimpleQueue>, QueueAlteredProc> clientSide(const StreamRecord& record) {
        std::lock_guard lock(mutex_);
        return {record.queue, record.altered};
    }

    // Finds extensions started since the last look; forgets those that ended.
    void rescan() {
        const auto folder = wire::socketDirectory();
        if (!folder) return;
        std::vector<std::string> paths;
        if (DIR* dir = ::opendir(folder->c_str())) {
            while (dirent* entry = ::readdir(dir)) {
                const std::string name = entry->d_name;
                if (name.size() > 5 && name.ends_with(".sock")) paths.push_back(*folder + "/" + name);
            }
            ::closedir(dir);
        }
        std::sort(paths.begin(), paths.end());
        // An extension that ended a moment ago leaves the list now, not once its end is read.
        {
            std::lock_guard lock(mutex_);
            for (auto& e : extensions_) {
                pollfd p{e->peer->fd(), 0, 0};
                if (e->alive && ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR))) {
                    io_->async([self = shared_from_this(), e] { self->lose(e); });
                    e->alive = false;
                }
            }
        }
        for (const auto& path : paths) {
            {
                std::lock_guard lock(mutex_);
                std::erase_if(extensions_, [](const auto& e) { return !e->alive; });
                bool known = false;
                for (auto& e : extensions_) known |= e->path == path;
                if (known) continue;
            }
            wire::Packet description;
            UniqueFd fd = connectTo(path, description);
            if (!fd.valid()) continue;
            auto extension = std::make_shared<Extension>();
            extension->peer = std::make_shared<wire::Peer>(io_->context(), std::move(fd));
            extension->path = path;
            {
                std::lock_guard lock(mutex_);
                if (!parse(description, *extension)) continue;  // the socket closes with it
                extensions_.push_back(extension);
            }
            std::weak_ptr<LinuxHardware> weak = weak_from_this();
            std::weak_ptr<Extension> weakExtension = extension;
            io_->async([weak, weakExtension] {
                auto self = weak.lock();
                auto e = weakExtension.lock();
                if (self && e) e->peer->startFor(weak, weakExtension, &LinuxHardware::handle, &LinuxHardware::lose);
            });
        }
    }

    // Under the mutex: gives every device and stream an object id.
    bool parse(const wire::Packet& packet, Extension& extension) {
        wire::Reader r(packet.bytes);
        if (static_cast<wire::Type>(r.get<std::uint32_t>()) != wire::Type::description || packet.fd.valid()) return false;
        const auto devices = r.get<std::uint32_t>();
        if (devices > 16) return false;
        for (std::uint32_t d = 0; d < devices && r.ok(); ++d) {
            DeviceRecord device;
            device.id = nextObject_++;
            names_.push_back(std::make_shared<const std::string>(r.getString()));
            device.name = names_.back();
            device.deviceID = r.getString();
            const auto streams = r.get<std::uint32_t>();
            if (streams > 16) return false;
            for (std::uint32_t s = 0; s < streams && r.ok(); ++s) {
                auto stream = std::make_shared<StreamRecord>();
                stream->id = nextObject_++;
                names_.push_back(std::make_shared<const std::string>(r.getString()));
                stream->name = names_.back();
                stream->streamID = r.getString();
                stream->direction = r.get<std::uint32_t>();
                r.get<std::uint32_t>();  // codec
                r.get<std::int32_t>();   // width
                r.get<std::int32_t>();   // height
                r.getTime();             // frame duration
                stream->capacity = std::clamp<std::uint32_t>(r.get<std::uint32_t>(), 1, 64);
                stream->deviceIndex = d;
                stream->streamIndex = s;
                if (stream->direction > 1) return false;
                device.streams.push_back(stream);
            }
            extension.devices.push_back(std::move(device));
        }
        return r.done();
    }

    Status request(wire::Type type, ObjectID device, ObjectID stream) {
        std::shared_ptr<Extension> extension;
        std::shared_ptr<StreamRecord> record;
        {
            std::lock_guard lock(mutex_);
            bool deviceKnown = false;
            for (auto& e : extensions_)
                for (auto& d : e->devices) deviceKnown |= d.id == device;
            if (!deviceKnown) return kHardwareBadDeviceError;
            std::tie(extension, record) = findStream(stream, device);
        }
        if (!extension) return kHardwareBadStreamError;
        if (!extension->alive) return kHardwareNotRunningError;
        auto promise = std::make_shared<std::promise<Status>>();
        auto answer = promise->get_future();
        auto self = shared_from_this();
        io_->async([self, extension, record, type, promise] {
            if (!extension->alive) return promise->set_value(kHardwareNotRunningError);
            const auto id = extension->nextRequest++;
            extension->requests.emplace(id, std::move(*promise));
            self->queuePacket(extension,
                              wire::Writer(type).put(id).put(record->deviceIndex).put(record->streamIndex).take());
        });
        if (answer.wait_for(replyTimeout) != std::future_status::ready) return kHardwareUnspecifiedError;
        const Status status = answer.get();
        if (status == kHardwareNoError) {
            io_->sync([&] {
                if (type == wire::Type::start) {
                    record->started = true;
                } else {
                    record->started = false;
                    resetSink(*record);
                }
            });
        }
        return status;
    }

    void resetSink(StreamRecord& record) {
        record.inFlight.clear();
        auto [queue, altered] = clientSide(record);
        if (record.direction == 1 && queue) {
            queue->reset();
            if (altered) altered();
        }
    }

    // --- On the I/O queue ---

    void sendSample(const std::shared_ptr<Extension>& e, const std::shared_ptr<StreamRecord>& record,
                    const std::shared_ptr<media::SampleBuffer>& sample) {
        io_->assertCurrent();
        if (!e->alive || !record->started) {
            // No started sink: the frame is dropped, so it does not hold the queue.
            if (auto queue = clientSide(*record).first) queue->reset();
            return;
        }
        e->peer->releaseForgotten();
        const auto sequence = record->nextSequence++;
        wire::Writer w(wire::Type::sample);
        w.put(record->deviceIndex).put(record->streamIndex).put(sequence);
        wire::FrameInfo::of(*sample).write(w);
        if (!e->peer->attachIfNew(w, sample->imageBuffer()->memory())) return;
        record->inFlight.push_back(sequence);
        queuePacket(e, w.take());
    }

    std::shared_ptr<StreamRecord> streamAt(Extension& e, std::uint32_t d, std::uint32_t s) {
        if (d >= e.devices.size() || s >= e.devices[d].streams.size()) return nullptr;
        return e.devices[d].streams[s];
    }

    bool handle(const std::shared_ptr<Extension>& e, wire::Packet& packet) {
        wire::Reader r(packet.bytes);
        const auto type = static_cast<wire::Type>(r.get<std::uint32_t>());
        if (packet.fd.valid() && type != wire::Type::frame) return false;
        switch (type) {
        case wire::Type::reply: {
            const auto id = r.get<std::uint32_t>();
            const auto status = r.get<Status>();
            if (!r.done()) return false;
            auto request = e->requests.find(id);
            if (request == e->requests.end()) return false;
            request->second.set_value(status);
            e->requests.erase(request);
            return true;
        }
        case wire::Type::consumed: {
            const auto d = r.get<std::uint32_t>(), s = r.get<std::uint32_t>();
            const auto sequence = r.get<std::uint64_t>();
            if (!r.done()) return false;
            auto record = streamAt(*e, d, s);
            if (!record || record->direction != 1) return false;
            if (record->inFlight.empty() || record->inFlight.front() != sequence) return !record->started;
            record->inFlight.pop_front();
            auto [queue, altered] = clientSide(*record);
            if (queue) queue->dequeue();
            if (altered) altered();
            return true;
        }
        case wire::Type::scheduled: {
            r.get<std::uint32_t>(), r.get<std::uint32_t>(), r.get<std::uint64_t>(), r.get<std::uint64_t>();
            return r.done();
        }
        case wire::Type::frame: return receiveFrame(e, r, packet);
        case wire::Type::release: return e->peer->receiveRelease(r);
        default: return false;
        }
    }

    bool receiveFrame(const std::shared_ptr<Extension>& e, wire::Reader& r, wire::Packet& packet) {
        const auto d = r.get<std::uint32_t>(), s = r.get<std::uint32_t>();
        r.get<std::uint64_t>();  // host time: the presentation time carries it too
        r.get<std::uint32_t>();  // discontinuity
        const auto info = wire::FrameInfo::read(r);
        if (!r.done()) return false;
        auto record = streamAt(*e, d, s);
        if (!record || record->direction != 0) return false;
        auto memory = e->peer->memoryFor(info.surface, packet);
        if (!memory) return false;
        if (!record->started) return true;  // still in flight when the stream stopped
        auto image = media::PixelBuffer::wrap(memory, info.offset, info.width, info.height, info.bytesPerRow, info.pixelFormat);
        if (!image) return false;
        auto sample = media::SampleBuffer::createReadyWithImageBuffer(
            image, media::VideoFormatDescription::createForImageBuffer(*image), info.timing);
        if (!sample) return false;
        auto [queue, altered] = clientSide(*record);
        // A reader that falls behind loses the newest frames, as with the platform's queues.
        if (queue && queue->enqueue(std::move(sample)) == media::SimpleQueue::Status::success && altered) altered();
        return true;
    }

    void queuePacket(const std::shared_ptr<Extension>& e, wire::Packet packet) {
        if (e->alive) e->peer->send(std::move(packet));
    }

    // The extension ended (or broke the protocol): its devices leave the list, its sinks empty.
    void lose(const std::shared_ptr<Extension>& e) {
        e->alive = false;
        if (e->lost) return;
        e->lost = true;
        e->peer->close();
        for (auto& [id, promise] : e->requests) promise.set_value(kHardwareNotRunningError);
        e->requests.clear();
        for (auto& device : e->devices)
            for (auto& stream : device.streams) {
                stream->started = false;
                resetSink(*stream);
            }
    }

    std::shared_ptr<dispatch::AsioQueue> io_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Extension>> extensions_;
    std::deque<std::shared_ptr<const std::string>> names_;  // every name ever answered stays valid
    ObjectID nextObject_ = 2;
};

}  // namespace

std::shared_ptr<Hardware> makeHardware() { return std::make_shared<LinuxHardware>(); }

}  // namespace platform::camio
