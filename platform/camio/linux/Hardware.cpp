/*
 * Keeps a local picture of the camera extensions found through their sockets and serves an
 * application's property reads, stream starts and frame queues from it. A read of the devices, or
 * a change in the watched folder, runs a lookup that greets new sockets and adds what they
 * describe to the model. From then on packets are handled on one I/O queue: frames received go
 * into an output stream's queue, and frames the application enqueues on a started sink go out and
 * leave its queue when the extension reports them consumed. Callers on other threads share the
 * model and the client queues with it under a mutex.
 */
#include "platform/camio/Hardware.h"

#include "platform/base/Mutex.h"
#include "platform/camio/linux/Discovery.h"
#include "platform/camio/linux/ObjectModel.h"
#include "platform/camio/linux/Peer.h"
#include "platform/camio/linux/Wire.h"
#include "platform/dispatch/linux/AsioQueue.h"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <tuple>

namespace platform::camio {

namespace {

using namespace std::chrono_literals;

// How long a start or stop waits for the extension's reply before the caller gets
// kHardwareUnspecifiedError.
constexpr auto replyTimeout = 2s;
// A lookup that ended this recently answers the next read too.
constexpr auto lookupFresh = 100ms;
// Sockets greeted at once in a lookup: each costs a descriptor while it runs.
constexpr std::size_t maxSockets = 64;
// Entries of the camera folder read per lookup, whatever else lies there.
constexpr std::size_t maxEntries = 4096;
// What the folder watch reacts to: a socket that comes, is made ready (the extension sets its mode
// once it listens) or goes (a lookup may have had to leave an extension for later).
constexpr std::uint32_t folderEvents = IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR;
// Frames an output stream holds for its reader; when it is full, enqueue fails and the arriving
// frame is dropped.
constexpr std::int32_t outputQueueCapacity = 8;

using namespace deviceside;

// Two locks and one queue divide the state. rescanMutex_ is held for a whole lookup, mutex_ for
// short looks at the model, the listeners and the client side of streams; where both are needed,
// rescanMutex_ comes first. A stream's started flag and in-flight list, and an extension's pending
// requests, belong to the I/O queue and have no lock. Queued work reaches the object through
// weak_from_this, so it must be owned by a shared_ptr.
class LinuxHardware : public Hardware, public std::enable_shared_from_this<LinuxHardware> {
public:
    // watch_ is built on the context of io_, so io_ has to stay declared before it.
    LinuxHardware()
        : io_(std::make_shared<dispatch::AsioQueue>("camio.hardware", dispatch::Priority::userInteractive)),
          discovery_(std::make_shared<dispatch::AsioQueue>("camio.discovery", dispatch::Priority::userInitiated)),
          watch_(io_->context()) {}

    ~LinuxHardware() override {
        // The last owner is gone: nothing else reaches the model any more.
        auto closeAll = [this]() NO_THREAD_SAFETY_ANALYSIS {
            for (auto& e : model_.extensions) e->peer->close();
            boost::system::error_code ignored;
            watch_.close(ignored);
        };
        // The last owner may let go inside one of our own tasks.
        if (io_->isCurrent()) {
            // A task on the I/O queue can hold the last strong reference. Then this already runs
            // there, and a sync to the same queue would wait for itself.
            closeAll();
        } else {
            // Peers and the folder watch are used on the I/O queue, so closing them there cannot
            // overlap with one of their handlers.
            io_->sync(closeAll);
        }
    }

    Status getPropertyDataSize(ObjectID object, const PropertyAddress& address, std::uint32_t, const void*,
                               std::uint32_t& dataSize) override {
        if (address.scope != kObjectPropertyScopeGlobal || address.element != kObjectPropertyElementMain)
            return kHardwareUnknownPropertyError;
        // Before the lock below, since rescan takes mutex_ itself and may wait for sockets to
        // answer.
        if (object == kObjectSystemObject && address.selector == kHardwarePropertyDevices) rescan();
        MutexLock lock(mutex_);
        std::vector<ObjectID> ids;
        if (Status status = model_.answer(object, address.selector, ids, nullptr); status != kHardwareNoError) return status;
        // A name or a format description is handed over as one pointer, 8 bytes; an id list takes
        // 4 bytes for each id, so three devices need 12.
        dataSize = ObjectModel::holdsReference(address.selector)
                       ? sizeof(const void*)
                       : static_cast<std::uint32_t>(ids.size() * sizeof(ObjectID));
        return kHardwareNoError;
    }

    Status getPropertyData(ObjectID object, const PropertyAddress& address, std::uint32_t, const void*,
                           std::uint32_t dataSize, std::uint32_t& dataUsed, void* data) override {
        if (address.scope != kObjectPropertyScopeGlobal || address.element != kObjectPropertyElementMain)
            return kHardwareUnknownPropertyError;
        // When this follows a size read within lookupFresh, rescan does not probe again, so the
        // list normally still has the size just reported.
        if (object == kObjectSystemObject && address.selector == kHardwarePropertyDevices) rescan();
        MutexLock lock(mutex_);
        std::vector<ObjectID> ids;
        const void* reference = nullptr;
        if (Status status = model_.answer(object, address.selector, ids, &reference); status != kHardwareNoError)
            return status;
        if (ObjectModel::holdsReference(address.selector)) {
            if (dataSize < sizeof reference || !data) return kHardwareBadPropertySizeError;
            // Copies the pointer, not what it points to: the caller gets a view of something the
            // model owns.
            std::memcpy(data, &reference, sizeof reference);
            dataUsed = sizeof reference;
            return kHardwareNoError;
        }
        // Whole ids only: with room for 10 bytes and three ids, 10 / 4 gives 2, so 8 bytes are
        // copied and dataUsed is 8. With no ids or no room, data may be null.
        const std::size_t count = std::min<std::size_t>(ids.size(), dataSize / sizeof(ObjectID));
        if (count && !data) return kHardwareBadPropertySizeError;
        if (count) std::memcpy(data, ids.data(), count * sizeof(ObjectID));
        dataUsed = static_cast<std::uint32_t>(count * sizeof(ObjectID));
        return kHardwareNoError;
    }

    // The first call makes the stream's queue and later calls hand out the same one, but each call
    // replaces the altered callback, so only the latest caller is told of changes.
    Status copyBufferQueue(ObjectID stream, QueueAlteredProc altered, std::shared_ptr<media::SimpleQueue>& queue) override {
        MutexLock lock(mutex_);
        auto [extension, record] = model_.findStream(stream);
        if (!record) return kHardwareBadStreamError;
        if (!extension->alive) return kHardwareNotRunningError;
        if (!record->queue) {
            record->queue = media::SimpleQueue::create(record->direction == 1 ? static_cast<std::int32_t>(record->capacity)
                                                                              : outputQueueCapacity);
            // A sink's enqueues have to be noticed, since that is how the application submits a
            // frame. An output stream's queue is filled by receiveFrame and needs no observer.
            if (record->direction == 1) {
                std::weak_ptr<LinuxHardware> weak = weak_from_this();
                std::weak_ptr<Extension> weakExtension = extension;
                // The queue is the record's: held weakly, or neither is ever freed.
                std::weak_ptr<StreamRecord> weakRecord = record;
                record->queue->setEnqueueObserver([weak, weakExtension, weakRecord](const std::shared_ptr<media::SampleBuffer>& sample) {
                    auto self = weak.lock();
                    if (!self) return;
                    // The observer only passes the sample on, because sendSample works with state
                    // that belongs to the I/O queue. The task holds self strongly, which is how
                    // the destructor can come to run on that queue.
                    self->io_->async([self, weakExtension, weakRecord, sample] {
                        auto e = weakExtension.lock();
                        auto r = weakRecord.lock();
                        if (e && r) self->sendSample(e, r, sample);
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

    Status addPropertyListener(ObjectID object, const PropertyAddress& address, std::shared_ptr<dispatch::Queue> queue,
                               PropertyListenerBlock listener, PropertyListenerID& id) override {
        if (!isDevicesAddress(object, address)) return kHardwareUnknownPropertyError;
        if (!queue || !listener) return kHardwareIllegalOperationError;
        {
            // Registered before the watch starts, so a change seen by the very first folder event
            // already finds this listener. Ids count up from 1 and are not reused, so an old id
            // cannot remove a newer listener.
            MutexLock lock(mutex_);
            id = nextListener_++;
            listeners_[id] = {std::move(queue), std::move(listener)};
        }
        // Extensions that start are seen as their sockets appear, once someone listens: from
        // the moment this returns.
        std::call_once(watching_, [this] {
            // A sync from the I/O queue to itself would not return, so the watch is set up
            // directly there. Other threads that arrive meanwhile wait in call_once until it is in
            // place.
            if (io_->isCurrent()) {
                watchFolder();
            } else {
                io_->sync([this] { watchFolder(); });
            }
        });
        return kHardwareNoError;
    }

    Status removePropertyListener(ObjectID object, const PropertyAddress& address, PropertyListenerID id) override {
        if (!isDevicesAddress(object, address)) return kHardwareUnknownPropertyError;
        MutexLock lock(mutex_);
        // Notices already queued look the id up again when they run, so erasing it here silences
        // them too. Removing the same id twice is an illegal operation.
        return listeners_.erase(id) ? kHardwareNoError : kHardwareIllegalOperationError;
    }

private:
    struct Listener {
        std::shared_ptr<dispatch::Queue> queue;
        PropertyListenerBlock block;
    };


    // Any thread. Each listener hears on its own queue, unless it was removed by then.
    void devicesChanged() {
        MutexLock lock(mutex_);
        for (const auto& [id, listener] : listeners_) {
            // Carries the id and not the block, so that a listener removed between this post and
            // its turn is not called.
            listener.queue->async([weak = weak_from_this(), id = id] {
                auto self = weak.lock();
                if (!self) return;
                PropertyListenerBlock block;
                {
                    MutexLock lock(self->mutex_);
                    auto l = self->listeners_.find(id);
                    if (l == self->listeners_.end()) return;
                    block = l->second.block;
                }
                // Called on a copy after mutex_ is released: a listener will typically read the
                // devices, which takes the same mutex.
                block(kObjectSystemObject, {PropertyAddress{kHardwarePropertyDevices}});
            });
        }
    }

    // --- The folder watch, on the I/O queue: a socket created, made ready or removed means a
    // lookup, run on the discovery queue. ---

    void watchFolder() {
        io_->assertCurrent();
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        const auto folder = wire::socketDirectory();
        // Without a runtime folder there is nothing to watch. Listeners stay registered and still
        // hear of changes found by a read or by a lost connection.
        if (!runtime || !folder) return;
        // One inotify descriptor carries both watches. The second cannot be added while the camera
        // folder does not exist; readFolderEvents adds it when the folder's creation is reported.
        UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!fd.valid()) return;
        // The runtime folder for the camera folder's creation; the camera folder for sockets.
        ::inotify_add_watch(fd.get(), runtime, IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
        ::inotify_add_watch(fd.get(), folder->c_str(), folderEvents);
        // release() passes ownership to watch_, or the descriptor would be closed when fd goes out
        // of scope.
        watch_.assign(fd.release());
        waitForFolder();
    }

    void waitForFolder() {
        // A wait fires once, so readFolderEvents has to call this again. The weak pointer keeps a
        // pending wait from holding the object alive.
        watch_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                          [weak = weak_from_this()](const boost::system::error_code& error) {
                              auto self = weak.lock();
                              if (!self || error) return;
                              self->readFolderEvents();
                          });
    }

    void readFolderEvents() {
        io_->assertCurrent();
        const auto folder = wire::socketDirectory();
        alignas(inotify_event) char buffer[4096];
        bool relevant = false;
        // Reads until the non-blocking descriptor has nothing left, so one wakeup takes in a whole
        // burst of events.
        for (;;) {
            const ssize_t n = ::read(watch_.native_handle(), buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // The name is padded with zeros up to len, and building the string from a char
                // pointer stops at the first of them. An event without a name has len 0.
                const std::string name = event->len ? event->name : "";
                if (name == "camio" && folder) {
                    ::inotify_add_watch(watch_.native_handle(), folder->c_str(), folderEvents);
                }
                // The folder's own creation counts as well: a socket may have been made in it
                // before its watch was added, and no event would tell of that one.
                relevant |= name == "camio" || name.ends_with(".sock");
                // Events vary in length: a 16-byte header with a 16-byte name field moves on by
                // 32.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        // A burst of events queues a single lookup: exchange returns true while one is still
        // waiting its turn.
        if (relevant && !lookupQueued_.exchange(true)) {
            discovery_->async([weak = weak_from_this()] {
                auto self = weak.lock();
                if (!self) return;
                // Cleared before the lookup, not after it, so an event that arrives while it runs
                // queues another one and is not missed.
                self->lookupQueued_ = false;
                self->rescan(Freshness::lookAgain);
            });
        }
        waitForFolder();
    }

    // A socket file as it is now: a new one at the same path, or one made ready, differs.
    using SocketIdentity = std::tuple<dev_t, ino_t, std::int64_t>;
    // The change time, in nanoseconds, is part of the identity because a change of mode alters it
    // while device and inode stay the same: 3 s and 5 ns become 3,000,000,005. A path that cannot
    // be examined gives zeros.
    static SocketIdentity identityOf(const std::string& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return {};
        return {st.st_dev, st.st_ino, std::int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
    }

    // The client's queue and its listener, as copyBufferQueue last set them.
    std::pair<std::shared_ptr<media::SimpleQueue>, QueueAlteredProc> clientSide(const StreamRecord& record) {
        MutexLock lock(mutex_);
        return {record.queue, record.altered};
    }

    // Finds extensions started since the last look; forgets those that ended. A read that finds
    // a lookup running, or one just ended, takes that one's answer; the folder watch, which knows
    // that something changed since, always looks again.
    enum class Freshness { recentWillDo, lookAgain };
    void rescan(Freshness freshness = Freshness::recentWillDo) {
        // Done even when the lookup below is skipped, so a recent answer does not keep listing an
        // extension that has since ended.
        forgetEnded();
        MutexLock one(rescanMutex_, std::defer_lock);
        if (freshness == Freshness::lookAgain) {
            one.lock();
        } else if (!one.try_lock()) {
            // Another thread is looking: waiting for its lock means waiting for its result, which
            // is in the model by the time this returns.
            MutexLock running(rescanMutex_);
            return;
        } else if (std::chrono::steady_clock::now() - lastLookup_ < lookupFresh) {
            return;  // a size read and the data read after it are one look, not two
        }
        // Writes the time on each way out from here, the early return included. It is declared
        // after the lock and so destroyed before it, while rescanMutex_ is still held. The
        // freshness period counts from the end of a lookup, not from its start.
        struct Stamp {
            std::chrono::steady_clock::time_point& at;
            ~Stamp() { at = std::chrono::steady_clock::now(); }
        } stamp{lastLookup_};
        const auto folder = wire::socketDirectory();
        if (!folder) return;
        std::vector<std::string> paths = listSockets(*folder, maxEntries);
        const auto before = liveDevices();
        {
            MutexLock lock(mutex_);
            // Ended extensions go first, so that one restarted at the same path is not taken for
            // still connected by the filter that follows and left ungreeted.
            std::erase_if(model_.extensions, [](const auto& e) { return !e->alive; });
            std::erase_if(paths, [&](const std::string& path) REQUIRES(mutex_) {
                return std::any_of(model_.extensions.begin(), model_.extensions.end(), [&](const auto& e) { return e->path == path; });
            });
        }
        // Sockets that said nothing at an earlier look, unchanged since, are greeted last: a new
        // extension among many of them is found first.
        std::map<std::string, SocketIdentity> seen;
        // Taken before the probing: a socket made ready while it is being probed will then differ
        // from this record and count as new at the next look.
        for (const auto& path : paths) seen[path] = identityOf(path);
        // Stable, so each group keeps its sorted order: for a, b, c with a silent and unchanged,
        // the order becomes b, c, a.
        std::stable_partition(paths.begin(), paths.end(), [&](const std::string& path) REQUIRES(rescanMutex_) {
            auto silent = silent_.find(path);
            return silent == silent_.end() || silent->second != seen[path];
        });
        auto probes = probeAll(paths, maxSockets);
        // Rebuilt from this lookup alone, so paths that are gone drop out. Sockets that could not
        // be reached are recorded here as well as those that stayed silent.
        silent_.clear();
        for (const auto& path : paths)
            if (std::none_of(probes.begin(), probes.end(), [&](const Probe& p) { return p.path == path; }))
                silent_[path] = seen[path];
        for (auto& probe : probes) {
            auto extension = std::make_shared<Extension>();
            extension->peer = std::make_shared<wire::Peer>(io_->context(), std::move(probe.fd));
            extension->path = probe.path;
            {
                MutexLock lock(mutex_);
                if (!model_.parse(probe.description, *extension)) continue;  // the socket closes with it
                // Listed before its peer starts, so the devices can be found by the time its
                // packets are handled.
                model_.extensions.push_back(extension);
            }
            std::weak_ptr<LinuxHardware> weak = weak_from_this();
            std::weak_ptr<Extension> weakExtension = extension;
            // The peer is started on the I/O queue, where handle and lose do their work. Both
            // references are weak, so the peer's callbacks do not keep this object or the
            // extension alive.
            io_->async([weak, weakExtension] {
                auto self = weak.lock();
                auto e = weakExtension.lock();
                if (self && e) e->peer->startFor(weak, weakExtension, &LinuxHardware::handle, &LinuxHardware::lose);
            });
        }
        // Compares ids, so a lookup that found nothing new stays quiet. Extensions that ended are
        // announced by lose.
        if (liveDevices() != before) devicesChanged();
    }

    // An extension that ended a moment ago leaves the list now, not once its end is read.
    void forgetEnded() {
        MutexLock lock(mutex_);
        for (auto& e : model_.extensions) {
            // No events are asked for: poll reports a hang-up or an error regardless, and the zero
            // timeout keeps this from blocking.
            pollfd p{e->peer->fd(), 0, 0};
            if (e->alive && ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR))) {
                // The rest of the cleanup touches the pending requests, so it is left to the I/O
                // queue. Clearing alive right away takes the devices off the list for the read in
                // progress.
                io_->async([self = shared_from_this(), e] { self->lose(e); });
                e->alive = false;
            }
        }
    }

    std::vector<ObjectID> liveDevices() {
        MutexLock lock(mutex_);
        return model_.liveDevices();
    }

    // Sends a start or stop and blocks until the reply, so it must not be called on the I/O queue,
    // where replies are handled; the altered callbacks run there.
    Status request(wire::Type type, ObjectID device, ObjectID stream) {
        std::shared_ptr<Extension> extension;
        std::shared_ptr<StreamRecord> record;
        {
            MutexLock lock(mutex_);
            bool deviceKnown = false;
            for (auto& e : model_.extensions)
                for (auto& d : e->devices) deviceKnown |= d.id == device;
            // An unknown device is told apart from a known device that has no such stream.
            if (!deviceKnown) return kHardwareBadDeviceError;
            std::tie(extension, record) = model_.findStream(stream, device);
        }
        if (!extension) return kHardwareBadStreamError;
        if (!extension->alive) return kHardwareNotRunningError;
        auto promise = std::make_shared<std::promise<Status>>();
        auto answer = promise->get_future();
        auto self = shared_from_this();
        io_->async([self, extension, record, type, promise] {
            // Checked again, as the extension may have ended since the caller looked. lose has
            // then already answered the pending requests, and one added now would wait out the
            // whole timeout.
            if (!extension->alive) return promise->set_value(kHardwareNotRunningError);
            const auto id = extension->nextRequest++;
            // Listed before the packet goes out, so that handle can match the reply by its id.
            extension->requests.emplace(id, std::move(*promise));
            self->queuePacket(extension,
                              wire::StreamRequest{type == wire::Type::start, id, record->index}.encode());
        });
        if (answer.wait_for(replyTimeout) != std::future_status::ready) return kHardwareUnspecifiedError;
        const Status status = answer.get();
        if (status == kHardwareNoError) {
            // Changed on the I/O queue, where frames test the flag, and synchronously: a frame the
            // application enqueues after startStream returns is sent on behind this change.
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
        // Reports of consumption that arrive later for these frames no longer match anything,
        // which handle accepts while the stream is stopped.
        record.inFlight.clear();
        auto [queue, altered] = clientSide(record);
        if (record.direction == 1 && queue) {
            // Only a sink's queue is emptied; frames an output stream has already delivered stay
            // for the reader to take. altered is called without mutex_ held, so it may call back
            // into this object.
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
        auto packet = wire::Sample{record->index, sequence, wire::FrameInfo::of(*sample)}.encode();
        if (!e->peer->attachIfNew(packet, sample->imageBuffer()->memory())) return;
        // Kept in the order sent, which is also the order of the frames in the client's queue;
        // handle relies on the two moving together.
        record->inFlight.push_back(sequence);
        queuePacket(e, std::move(packet));
    }

    // The indices come from the other process, so both are checked: with two devices, device index
    // 2 gives null. Whether the direction fits is left to the caller.
    std::shared_ptr<StreamRecord> streamAt(Extension& e, const wire::StreamIndex& index) {
        if (index.device >= e.devices.size() || index.stream >= e.devices[index.device].streams.size()) return nullptr;
        return e.devices[index.device].streams[index.stream];
    }

    // Returns false for a packet that does not fit the protocol: it fails to decode, names
    // something unknown or arrives for a stream of the wrong direction.
    bool handle(const std::shared_ptr<Extension>& e, wire::Packet& packet) {
        switch (wire::typeOf(packet).value_or(wire::Type{})) {
        case wire::Type::reply: {
            const auto reply = wire::Reply::decode(packet);
            if (!reply) return false;
            auto request = e->requests.find(reply->request);
            // An id that was not asked for, or a second reply to the same one, is refused, since
            // the first reply removes the entry.
            if (request == e->requests.end()) return false;
            request->second.set_value(reply->status);
            e->requests.erase(request);
            return true;
        }
        case wire::Type::consumed: {
            const auto consumed = wire::Consumed::decode(packet);
            if (!consumed) return false;
            auto record = streamAt(*e, consumed->stream);
            if (!record || record->direction != 1) return false;
            // Frames must be reported in the order sent: with 4 and 5 in flight, 4 is accepted and
            // leaves 5, while 5 first is refused. On a stopped stream a mismatch is let through,
            // since stopping cleared the list while reports could still be on their way.
            if (record->inFlight.empty() || record->inFlight.front() != consumed->sequence) return !record->started;
            record->inFlight.pop_front();
            auto [queue, altered] = clientSide(*record);
            // The head of the queue is the frame just reported. Taking it out frees its place, and
            // altered tells the application it can fill it.
            if (queue) queue->dequeue();
            if (altered) altered();
            return true;
        }
        case wire::Type::scheduled: return wire::Scheduled::decode(packet).has_value();
        case wire::Type::frame: return receiveFrame(e, packet);
        case wire::Type::release: return e->peer->receiveRelease(packet);
        default: return false;
        }
    }

    bool receiveFrame(const std::shared_ptr<Extension>& e, wire::Packet& packet) {
        const auto frame = wire::Frame::decode(packet);
        if (!frame) return false;
        auto record = streamAt(*e, frame->stream);
        if (!record || record->direction != 0) return false;
        // Comes before the started check, so a frame whose memory cannot be found is refused on a
        // stopped stream too.
        auto memory = e->peer->memoryFor(frame->frame.surface, packet);
        if (!memory) return false;
        if (!record->started) return true;  // still in flight when the stream stopped
        auto sample = frame->frame.sampleIn(std::move(memory));
        if (!sample) return false;
        // The queue is null until the application has called copyBufferQueue; frames that arrive
        // before then are dropped without counting as an error.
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
        // alive cannot serve as this test: forgetEnded may have cleared it while the cleanup was
        // still to come. The separate flag makes a second call harmless.
        if (e->lost) return;
        e->lost = true;
        e->peer->close();
        // Wakes callers blocked in request at once instead of leaving them to the timeout.
        for (auto& [id, promise] : e->requests) promise.set_value(kHardwareNotRunningError);
        e->requests.clear();
        for (auto& device : e->devices)
            for (auto& stream : device.streams) {
                stream->started = false;
                resetSink(*stream);
            }
        // The extension itself stays in the model, marked as not alive, until a later lookup
        // erases it.
        devicesChanged();
    }

    std::shared_ptr<dispatch::AsioQueue> io_;
    // Lookups the folder watch asks for, so that they never hold up the I/O queue.
    std::shared_ptr<dispatch::AsioQueue> discovery_;
    boost::asio::posix::stream_descriptor watch_;  // inotify, on the I/O queue
    std::once_flag watching_;
    // Atomic because it is set on the I/O queue and cleared on the discovery queue.
    std::atomic<bool> lookupQueued_{false};
    Mutex rescanMutex_;
    std::chrono::steady_clock::time_point lastLookup_ GUARDED_BY(rescanMutex_);
    // Sockets that did not answer at the last lookup, as they were then.
    std::map<std::string, SocketIdentity> silent_ GUARDED_BY(rescanMutex_);
    Mutex mutex_;
    PropertyListenerID nextListener_ GUARDED_BY(mutex_) = 1;
    std::map<PropertyListenerID, Listener> listeners_ GUARDED_BY(mutex_);
    ObjectModel model_ GUARDED_BY(mutex_);
};

}  // namespace

std::shared_ptr<Hardware> makeHardware() { return std::make_shared<LinuxHardware>(); }

}  // namespace platform::camio
