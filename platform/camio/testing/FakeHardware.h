/*
 * Stands in for the device side in tests by answering property, queue, start and stop calls from
 * in-memory records that the test fills and inspects. Devices and streams draw their ids from one
 * counter, and queries look them up under mutex_. Listeners live in a separate shared block with
 * its own mutex, and the two locks are not held together. Adding a device or stream tells no one:
 * the test calls devicesChanged() when listeners should hear, while removeDevice() does so itself.
 */
#pragma once

#include "platform/base/Mutex.h"
#include "platform/camio/Hardware.h"

#include <cstring>
#include <map>
#include <optional>
#include <vector>

namespace platform::camio::testing {

// A scripted device side: devices and streams the test adds, with the property rules of the real
// one, statuses the test can force, and a record of starts and stops.
class FakeHardware : public Hardware {
public:
    struct Stream {
        // Set by addStream() and handed out by copyBufferQueue() as the same object, so the test
        // and the code under test work on one queue.
        std::shared_ptr<media::SimpleQueue> queue;
        // None: the stream has no format description property.
        std::shared_ptr<const media::VideoFormatDescription> format;
        // Any other value makes copyBufferQueue() fail with it and leave the caller's pointer
        // untouched.
        Status copyQueueStatus = kHardwareNoError;
        // Any other value makes startStream() return it. The attempt is still counted in starts,
        // but started stays as it was.
        Status startStatus = kHardwareNoError;
        bool started = false;
        // Counts calls that found their device and stream, including starts that were forced to
        // fail.
        int starts = 0;
        int stops = 0;
    };
    struct Device {
        std::optional<std::string> name;  // none: reading the name fails
        std::vector<ObjectID> streams;
    };

    // The first call on a new fake returns 100, and a stream added next gets 101. Ids are not
    // reused after a removal.
    ObjectID addDevice(std::optional<std::string> name) {
        MutexLock lock(mutex_);
        const ObjectID id = nextId_++;
        devices_[id].name = std::move(name);
        deviceOrder_.push_back(id);
        return id;
    }
    // Pass an id from addDevice(). Indexing with an unknown id would create a device record that
    // deviceOrder_, and so the devices property, does not list.
    ObjectID addStream(ObjectID device, std::int32_t queueCapacity = 1) {
        MutexLock lock(mutex_);
        const ObjectID id = nextId_++;
        streams_[id].queue = media::SimpleQueue::create(queueCapacity);
        devices_[device].streams.push_back(id);
        return id;
    }
    // The device leaves the list (its extension ended) and no longer starts or stops; listeners
    // hear of it. Its streams' records stay for checks.
    void removeDevice(ObjectID id) {
        {
            // The inner scope releases mutex_ before the listeners are told, so the two locks do
            // not nest.
            MutexLock lock(mutex_);
            devices_.erase(id);
            std::erase(deviceOrder_, id);
        }
        devicesChanged();
    }
    // Tells every devices listener, on its queue, that the devices may have changed (call it
    // after adding devices that stand for an extension that appeared).
    void devicesChanged() {
        MutexLock lock(listeners_->mutex);
        for (const auto& [id, listener] : listeners_->added) {
            // As the real one: a listener removed by the time this runs is not called.
            listener.queue->async([listeners = listeners_, id = id] {
                PropertyListenerBlock block;
                {
                    MutexLock lock(listeners->mutex);
                    auto l = listeners->added.find(id);
                    if (l == listeners->added.end()) return;
                    block = l->second.block;
                }
                // Called with the lock released, so the callback may add or remove listeners
                // without deadlock.
                block(kObjectSystemObject, {PropertyAddress{kHardwarePropertyDevices}});
            });
        }
    }
    std::size_t listenerCount() {
        MutexLock lock(listeners_->mutex);
        return listeners_->added.size();
    }
    // Direct access for scripting and checks; the reference stays valid.
    Stream& stream(ObjectID id) {
        // The lock covers only the lookup, not later use of the reference. Map nodes do not move
        // when others are added, which keeps it valid. An unknown id creates an empty record with
        // no queue.
        MutexLock lock(mutex_);
        return streams_[id];
    }
    // Forces the size reported for an array property (a size that is not a multiple of 4...).
    void overrideDataSize(ObjectID object, std::uint32_t selector, std::uint32_t size) {
        MutexLock lock(mutex_);
        // Affects only getPropertyDataSize(); getPropertyData() still works from the real
        // contents. This lets a test make the announced size and the delivered bytes disagree.
        sizeOverrides_[{object, selector}] = size;
    }

    Status getPropertyDataSize(ObjectID object, const PropertyAddress& address, std::uint32_t, const void*,
                               std::uint32_t& dataSize) override {
        MutexLock lock(mutex_);
        if (address.scope != kObjectPropertyScopeGlobal || address.element != kObjectPropertyElementMain)
            return kHardwareUnknownPropertyError;
        // Comes before any object lookup, so a forced size is reported even for an object or
        // property that does not exist.
        if (auto o = sizeOverrides_.find({object, address.selector}); o != sizeOverrides_.end()) {
            dataSize = o->second;
            return kHardwareNoError;
        }
        if (address.selector == kObjectPropertyName) {
            if (!devices_.count(object)) return kHardwareBadObjectError;
            // Indexing cannot insert here, since the line above has established that the device
            // exists.
            if (!devices_[object].name) return kHardwareUnspecifiedError;
            dataSize = sizeof(StringRef);
            return kHardwareNoError;
        }
        if (address.selector == kStreamPropertyFormatDescription) {
            // A stream without a format and an id that is no stream give the same answer, as
            // format() returns null for both.
            if (!format(object)) return kHardwareUnknownPropertyError;
            dataSize = sizeof(FormatDescriptionRef);
            return kHardwareNoError;
        }
        const auto* ids = list(object, address.selector);
        if (!ids) return kHardwareUnknownPropertyError;
        dataSize = static_cast<std::uint32_t>(ids->size() * sizeof(ObjectID));
        return kHardwareNoError;
    }

    Status getPropertyData(ObjectID object, const PropertyAddress& address, std::uint32_t, const void*,
                           std::uint32_t dataSize, std::uint32_t& dataUsed, void* data) override {
        MutexLock lock(mutex_);
        if (address.scope != kObjectPropertyScopeGlobal || address.element != kObjectPropertyElementMain)
            return kHardwareUnknownPropertyError;
        if (address.selector == kObjectPropertyName) {
            auto d = devices_.find(object);
            if (d == devices_.end()) return kHardwareBadObjectError;
            if (!d->second.name) return kHardwareUnspecifiedError;
            if (dataSize < sizeof(StringRef)) return kHardwareBadPropertySizeError;
            // Hands out a pointer into the device's record, not a copy of the text, so it is good
            // only until the device is removed.
            StringRef ref = &*d->second.name;
            std::memcpy(data, &ref, sizeof ref);
            dataUsed = sizeof ref;
            return kHardwareNoError;
        }
        if (address.selector == kStreamPropertyFormatDescription) {
            FormatDescriptionRef ref = format(object);
            if (!ref) return kHardwareUnknownPropertyError;
            if (dataSize < sizeof ref) return kHardwareBadPropertySizeError;
            std::memcpy(data, &ref, sizeof ref);
            dataUsed = sizeof ref;
            return kHardwareNoError;
        }
        const auto* ids = list(object, address.selector);
        if (!ids) return kHardwareUnknownPropertyError;
        // A short buffer gets as many whole ids as fit, not an error. With 4-byte ids, three
        // entries and a 10-byte buffer give 2 ids and a dataUsed of 8.
        const std::size_t count = std::min<std::size_t>(ids->size(), dataSize / sizeof(ObjectID));
        // Skipped for an empty list, where the caller may have no buffer to pass.
        if (count) std::memcpy(data, ids->data(), count * sizeof(ObjectID));
        dataUsed = static_cast<std::uint32_t>(count * sizeof(ObjectID));
        return kHardwareNoError;
    }

    Status copyBufferQueue(ObjectID stream, QueueAlteredProc, std::shared_ptr<media::SimpleQueue>& queue) override {
        MutexLock lock(mutex_);
        // Needs only the stream's record, so the queue can still be fetched after its device was
        // removed.
        auto s = streams_.find(stream);
        if (s == streams_.end()) return kHardwareBadStreamError;
        if (s->second.copyQueueStatus != kHardwareNoError) return s->second.copyQueueStatus;
        queue = s->second.queue;
        return kHardwareNoError;
    }

    Status startStream(ObjectID device, ObjectID stream) override {
        MutexLock lock(mutex_);
        Stream* s = nullptr;
        if (Status status = find(device, stream, s); status != kHardwareNoError) return status;
        // Counted before the forced status is looked at, so a test can see that a failing start
        // was tried.
        ++s->starts;
        if (s->startStatus != kHardwareNoError) return s->startStatus;
        s->started = true;
        return kHardwareNoError;
    }

    Status stopStream(ObjectID device, ObjectID stream) override {
        MutexLock lock(mutex_);
        Stream* s = nullptr;
        if (Status status = find(device, stream, s); status != kHardwareNoError) return status;
        // Counts every stop that finds its stream, even one that was not started, so surplus stops
        // show up in a test.
        ++s->stops;
        s->started = false;
        return kHardwareNoError;
    }

    Status addPropertyListener(ObjectID object, const PropertyAddress& address, std::shared_ptr<dispatch::Queue> queue,
                               PropertyListenerBlock listener, PropertyListenerID& id) override {
        if (!isDevicesAddress(object, address)) return kHardwareUnknownPropertyError;
        if (!queue || !listener) return kHardwareIllegalOperationError;
        MutexLock lock(listeners_->mutex);
        id = listeners_->next++;
        // A listener added after devicesChanged() has gone through the list does not hear of that
        // change.
        listeners_->added[id] = {std::move(queue), std::move(listener)};
        return kHardwareNoError;
    }

    Status removePropertyListener(ObjectID object, const PropertyAddress& address, PropertyListenerID id) override {
        if (!isDevicesAddress(object, address)) return kHardwareUnknownPropertyError;
        MutexLock lock(listeners_->mutex);
        // erase() returns how many entries went, so removing the same id twice succeeds once and
        // then gives the illegal operation status.
        return listeners_->added.erase(id) ? kHardwareNoError : kHardwareIllegalOperationError;
    }

private:
    struct Listener {
        std::shared_ptr<dispatch::Queue> queue;
        PropertyListenerBlock block;
    };
    // Shared with the calls on their way, which may run after the fake is gone.
    struct Listeners {
        Mutex mutex;
        PropertyListenerID next GUARDED_BY(mutex) = 1;
        std::map<PropertyListenerID, Listener> added GUARDED_BY(mutex);
    };

    // The device is checked first: once removeDevice() has run, starts and stops report a bad
    // device although the stream's record is still there.
    Status find(ObjectID device, ObjectID stream, Stream*& found) REQUIRES(mutex_) {
        if (!devices_.count(device)) return kHardwareBadDeviceError;
        auto s = streams_.find(stream);
        if (s == streams_.end()) return kHardwareBadStreamError;
        found = &s->second;
        return kHardwareNoError;
    }

    FormatDescriptionRef format(ObjectID stream) const REQUIRES(mutex_) {
        auto s = streams_.find(stream);
        return s == streams_.end() ? nullptr : s->second.format.get();
    }

    // The pointer leads into guarded members, so it may be used only while mutex_ is held. Null
    // means the object has no such list, whereas a device without streams gives an empty one.
    const std::vector<ObjectID>* list(ObjectID object, std::uint32_t selector) const REQUIRES(mutex_) {
        if (object == kObjectSystemObject && selector == kHardwarePropertyDevices) return &deviceOrder_;
        if (selector == kDevicePropertyStreams) {
            auto d = devices_.find(object);
            if (d != devices_.end()) return &d->second.streams;
        }
        return nullptr;
    }

    Mutex mutex_;
    ObjectID nextId_ GUARDED_BY(mutex_) = 100;
    // The answer to the devices property, in the order added. Together with devices_ it must be
    // changed under one lock, as addDevice() and removeDevice() do.
    std::vector<ObjectID> deviceOrder_ GUARDED_BY(mutex_);
    std::map<ObjectID, Device> devices_ GUARDED_BY(mutex_);
    std::map<ObjectID, Stream> streams_ GUARDED_BY(mutex_);
    std::map<std::pair<ObjectID, std::uint32_t>, std::uint32_t> sizeOverrides_ GUARDED_BY(mutex_);
    // The pointer itself is not reassigned, so it is read without mutex_; what it points to has
    // its own lock.
    std::shared_ptr<Listeners> listeners_ = std::make_shared<Listeners>();
};

}  // namespace platform::camio::testing
