/*
 * Starts and stops a named camera's output stream to match the demand on a PipeWire node. The node
 * reports its state from its own thread, and the bridge moves each report to a serial queue, where
 * setWanted() starts or stops the stream and startUsing() looks the camera up, retrying while it
 * cannot be used. Frames take a separate path: the hardware's callback runs forwardFrames(), which
 * drains the stream's queue and sends the newest sample to the node. The stream's state belongs to
 * the serial queue; the node and frame queue pointers are shared between threads under
 * framesMutex.
 */
#include "platform/pipewire/CameraBridge.h"

#include "platform/camio/Hardware.h"
#include "platform/dispatch/Queue.h"
#include "platform/media/SimpleQueue.h"
#include "platform/pipewire/CameraNode.h"
#include "platform/pipewire/SignalMask.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <vector>

namespace platform::pipewire {

namespace {

using namespace std::chrono_literals;
constexpr auto retryAfter = 250ms;

struct OutputStream {
    camio::ObjectID device = camio::kObjectUnknown;
    camio::ObjectID stream = camio::kObjectUnknown;
};

// The device of that name and its first stream, the output (the device adds it first).
std::optional<OutputStream> findOutput(camio::Hardware& hardware, const std::string& name) {
    // A device whose name cannot be read is skipped, and so is a matching device that has no
    // streams yet; the search then goes on to the next one.
    for (camio::ObjectID device : camio::objectIDs(hardware, camio::kObjectSystemObject, camio::kHardwarePropertyDevices)) {
        camio::StringRef deviceName = nullptr;
        std::uint32_t used = 0;
        if (hardware.getPropertyData(device, {camio::kObjectPropertyName}, 0, nullptr, sizeof deviceName, used,
                                     &deviceName) != camio::kHardwareNoError ||
            !deviceName || *deviceName != name)
            continue;
        const auto streams = camio::objectIDs(hardware, device, camio::kDevicePropertyStreams);
        if (!streams.empty()) return OutputStream{device, streams.front()};
    }
    return std::nullopt;
}

}  // namespace

struct CameraBridge::Impl : std::enable_shared_from_this<Impl> {
    Impl(std::string cameraName, ino_t unchangingInode);
    void start();
    void stop();

    // On `queue`.
    void setWanted(bool wanted);
    void startUsing();
    // On a platform thread.
    void forwardFrames();

    const std::string cameraName;
    const ino_t unchangingInode;
    std::shared_ptr<dispatch::Queue> queue;

    // On `queue`.
    std::shared_ptr<camio::Hardware> hardware;
    std::optional<OutputStream> output;
    bool wanted = false;
    bool using_ = false;

    // Guards the two pointers below once start() has run: stop() and startUsing() replace them
    // while forwardFrames() copies them on another thread.
    std::mutex framesMutex;
    std::shared_ptr<CameraNode> node;
    std::shared_ptr<media::SimpleQueue> frames;  // the output stream's frames while we use it
};

CameraBridge::Impl::Impl(std::string name, ino_t unchanging) : cameraName(std::move(name)), unchangingInode(unchanging) {
    AllSignalsBlocked blocked;
    queue = dispatch::makeSerialQueue("quillory.camera.pipewire.bridge", dispatch::Priority::userInteractive);
    node = std::make_shared<CameraNode>();
}

void CameraBridge::Impl::start() {
    std::weak_ptr<Impl> weak = weak_from_this();
    // The report comes on the node's thread, but the stream's state belongs to `queue`, hence the
    // hop. The callback holds the queue itself and the Impl weakly, so a late report neither needs
    // a living Impl nor keeps one alive.
    node->setOnState([weak, queue = queue](CameraNode::State state) {
        queue->async([weak, state] {
            if (auto self = weak.lock()) self->setWanted(state == CameraNode::State::streaming);
        });
    });
    node->start();
}

void CameraBridge::Impl::stop() {
    std::shared_ptr<CameraNode> last;
    {
        std::lock_guard lock(framesMutex);
        // Only the swap happens under the lock. Destroying the node stops its thread, which should
        // not hold up a forwardFrames() call waiting for the same mutex.
        last.swap(node);
    }
    last.reset();
    auto self = shared_from_this();
    // Waits until the stream has been stopped. It also leaves `wanted` false, so a retry still
    // waiting on the queue does nothing when it fires.
    queue->sync([self] { self->setWanted(false); });
}

void CameraBridge::Impl::setWanted(bool want) {
    queue->assertCurrent();
    wanted = want;
    if (wanted && !using_) {
        startUsing();
    } else if (!wanted && using_) {
        using_ = false;
        hardware->stopStream(output->device, output->stream);
    }
}

void CameraBridge::Impl::startUsing() {
    queue->assertCurrent();
    if (!hardware) hardware = camio::makeHardware();
    if (!output) output = findOutput(*hardware, cameraName);
    if (output) {
        std::shared_ptr<media::SimpleQueue> streamFrames;
        std::weak_ptr<Impl> weak = weak_from_this();
        const bool ready = hardware->copyBufferQueue(output->stream, [weak] {
            if (auto self = weak.lock()) self->forwardFrames();
        }, streamFrames) == camio::kHardwareNoError && streamFrames;
        if (ready) {
            {
                // Stored before startStream(), so that the callback for the very first frame
                // already finds the queue.
                std::lock_guard lock(framesMutex);
                frames = streamFrames;
            }
            using_ = hardware->startStream(output->device, output->stream) == camio::kHardwareNoError;
        }
    }
    if (using_) return;
    // The camera is not serving yet (or went away): look again while a consumer waits.
    output.reset();
    std::weak_ptr<Impl> weak = weak_from_this();
    queue->after(retryAfter, [weak] {
        // The conditions are checked again because 250 ms have passed: the consumer may have left,
        // or another attempt may have succeeded meanwhile.
        if (auto self = weak.lock(); self && self->wanted && !self->using_) self->startUsing();
    });
}

void CameraBridge::Impl::forwardFrames() {
    std::shared_ptr<media::SimpleQueue> streamFrames;
    std::shared_ptr<CameraNode> target;
    {
        // Both pointers are copied so that draining and sending run without the lock; the copies
        // keep the objects alive if stop() lets go of the node meanwhile.
        std::lock_guard lock(framesMutex);
        streamFrames = frames;
        target = node;
    }
    if (!streamFrames || !target) return;
    // Only the newest frame matters to the node; older ones still waiting are let go.
    std::shared_ptr<media::SampleBuffer> sample;
    while (auto next = streamFrames->dequeue()) sample = std::move(next);
    if (!sample || !sample->imageBuffer()) return;
    const auto& image = sample->imageBuffer();
    const double presentation = sample->presentationTimeStamp().seconds();
    CameraNode::Frame frame;
    frame.fd = image->fd();
    frame.offset = image->offset();
    frame.width = std::uint32_t(image->width());
    frame.height = std::uint32_t(image->height());
    frame.bytesPerRow = std::uint32_t(image->bytesPerRow());
    // Seconds become whole nanoseconds, so 1.5 gives 1500000000. An invalid, infinite, zero or
    // negative time becomes 0, since converting it to an unsigned integer would give no usable
    // value.
    frame.presentationNanos = std::isfinite(presentation) && presentation > 0 ? std::uint64_t(presentation * 1e9) : 0;
    frame.unchanging = unchangingInode != 0 && image->memory()->inode() == unchangingInode;
    // Holding the sample keeps its descriptor and pixels available until the node's thread has
    // copied them, and makes send() queue the frame instead of copying it here.
    frame.keepAlive = sample;
    target->send(frame);
}

CameraBridge::CameraBridge(std::string cameraName, ino_t unchangingInode)
    : impl_(std::make_shared<Impl>(std::move(cameraName), unchangingInode)) {
    // Kept out of Impl's constructor because weak_from_this() yields nothing until make_shared has
    // finished.
    impl_->start();
}

CameraBridge::~CameraBridge() { impl_->stop(); }

}  // namespace platform::pipewire
