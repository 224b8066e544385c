#pragma once

#include "platform/dispatch/Queue.h"
#include "platform/media/FormatDescription.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/SimpleQueue.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::camio {

// The device side of the camera framework: what an application uses to find a camera, read its
// properties and streams, get a stream's buffer queue and start or stop the stream.
using ObjectID = std::uint32_t;
// A status as the framework returns it: 0 is success, anything else a failure.
using Status = std::int32_t;

constexpr std::uint32_t fourCharCode(const char (&code)[5]) { return media::fourCharCode(code); }

constexpr ObjectID kObjectSystemObject = 1;
constexpr ObjectID kObjectUnknown = 0;

constexpr std::uint32_t kHardwarePropertyDevices = fourCharCode("dev#");     // 0x64657623
constexpr std::uint32_t kObjectPropertyName = fourCharCode("lnam");          // 0x6C6E616D
constexpr std::uint32_t kDevicePropertyStreams = fourCharCode("stm#");       // 0x73746D23
constexpr std::uint32_t kStreamPropertyDirection = fourCharCode("sdir");     // 0 output (source), 1 sink
constexpr std::uint32_t kStreamPropertyFormatDescription = fourCharCode("pft ");  // 0x70667420
constexpr std::uint32_t kObjectPropertyScopeGlobal = fourCharCode("glob");   // 0x676C6F62
constexpr std::uint32_t kObjectPropertyElementMain = 0;

constexpr Status kHardwareNoError = 0;
constexpr Status kHardwareNotRunningError = static_cast<Status>(fourCharCode("stop"));
constexpr Status kHardwareUnspecifiedError = static_cast<Status>(fourCharCode("what"));
constexpr Status kHardwareUnknownPropertyError = static_cast<Status>(fourCharCode("who?"));
constexpr Status kHardwareBadPropertySizeError = static_cast<Status>(fourCharCode("!siz"));
constexpr Status kHardwareIllegalOperationError = static_cast<Status>(fourCharCode("nope"));
constexpr Status kHardwareBadObjectError = static_cast<Status>(fourCharCode("!obj"));
constexpr Status kHardwareBadDeviceError = static_cast<Status>(fourCharCode("!dev"));
constexpr Status kHardwareBadStreamError = static_cast<Status>(fourCharCode("!str"));
// A sink refused to the application as it runs now, and why: someone else may write its
// executable or its folder; a tracer is attached to it; it was started with loader variables that
// run other code in it.
constexpr Status kHardwareRefusedWritableError = static_cast<Status>(fourCharCode("!wrt"));
constexpr Status kHardwareRefusedTracedError = static_cast<Status>(fourCharCode("!trc"));
constexpr Status kHardwareRefusedLoaderError = static_cast<Status>(fourCharCode("!ldr"));

struct PropertyAddress {
    std::uint32_t selector = 0;
    std::uint32_t scope = kObjectPropertyScopeGlobal;
    std::uint32_t element = kObjectPropertyElementMain;
};

// The data of a name property: one string reference, 8 bytes. The string stays valid as long as
// the Hardware that answered lives.
using StringRef = const std::string*;
static_assert(sizeof(StringRef) == 8);
// The data of a stream's format description property: the size and pixel format of the frames it
// carries, one reference (8 bytes), valid as long as the Hardware that answered lives.
using FormatDescriptionRef = const media::VideoFormatDescription*;
static_assert(sizeof(FormatDescriptionRef) == 8);

// What the platform calls when it altered a stream's queue (an element arrived or left).
using QueueAlteredProc = std::function<void()>;

// What the platform calls, on the queue the listener was added with, when a property of `object`
// may have changed (the system's devices: an extension appeared, or its transport ended).
using PropertyListenerBlock = std::function<void(ObjectID object, const std::vector<PropertyAddress>& addresses)>;
// Names one added listener, for its removal.
using PropertyListenerID = std::uint64_t;

// The one property a listener may be added to: the system object's devices, at the global scope
// and the main element.
inline bool isDevicesAddress(ObjectID object, const PropertyAddress& address) {
    return object == kObjectSystemObject && address.selector == kHardwarePropertyDevices &&
           address.scope == kObjectPropertyScopeGlobal && address.element == kObjectPropertyElementMain;
}

// Properties answer only at the global scope and the main element (anything else: unknown
// property). Array properties hold 32-bit object ids; a read with room for fewer entries gets as
// many whole entries as fit. Names and format descriptions need exactly 8 bytes of room; a stream
// that describes no format has no format description property. Thread-safe: any thread may call.
class Hardware {
public:
    virtual ~Hardware() = default;

    virtual Status getPropertyDataSize(ObjectID object, const PropertyAddress& address, std::uint32_t qualifierDataSize,
                                       const void* qualifierData, std::uint32_t& dataSize) = 0;
    virtual Status getPropertyData(ObjectID object, const PropertyAddress& address, std::uint32_t qualifierDataSize,
                                   const void* qualifierData, std::uint32_t dataSize, std::uint32_t& dataUsed,
                                   void* data) = 0;

    // A sink stream's queue is the one the application fills (its capacity is what the camera
    // declares); a buffer counts in it until the camera has consumed it. An output stream's queue
    // receives the frames the camera sends, for as long as the stream is started; the application
    // takes them out. `altered` is called on a platform thread.
    virtual Status copyBufferQueue(ObjectID stream, QueueAlteredProc altered,
                                   std::shared_ptr<media::SimpleQueue>& queue) = 0;

    virtual Status startStream(ObjectID device, ObjectID stream) = 0;
    virtual Status stopStream(ObjectID device, ObjectID stream) = 0;

    // Listens to the system object's devices (an extension that appears or ends changes them;
    // the devices list then says which are there). Other properties: unknown property. The
    // listener may be called after a change that a read has already seen; it is never called
    // once removePropertyListener has returned, except for a call already running.
    virtual Status addPropertyListener(ObjectID object, const PropertyAddress& address,
                                       std::shared_ptr<dispatch::Queue> queue, PropertyListenerBlock listener,
                                       PropertyListenerID& id) = 0;
    virtual Status removePropertyListener(ObjectID object, const PropertyAddress& address, PropertyListenerID id) = 0;
};

// The ids an array property holds (the system's devices, a device's streams); none when it
// cannot be read.
inline std::vector<ObjectID> objectIDs(Hardware& hardware, ObjectID object, std::uint32_t selector) {
    std::uint32_t size = 0;
    if (hardware.getPropertyDataSize(object, {selector}, 0, nullptr, size) != kHardwareNoError) return {};
    std::vector<ObjectID> ids(size / sizeof(ObjectID));
    std::uint32_t used = 0;
    if (ids.empty() || hardware.getPropertyData(object, {selector}, 0, nullptr, size, used, ids.data()) != kHardwareNoError)
        return {};
    ids.resize(used / sizeof(ObjectID));
    return ids;
}

// The real device side: the cameras of every extension running for this user (one socket each in
// $XDG_RUNTIME_DIR/camio/). Reading the devices looks for extensions started since the last read:
// that lookup blocks its caller for at most about a second however many sockets there are, so
// call it off the main queue.
std::shared_ptr<Hardware> makeHardware();

}  // namespace platform::camio
