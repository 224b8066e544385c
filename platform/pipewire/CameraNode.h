#pragma once

#include "platform/media/PixelFormat.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace platform::pipewire {

// The camera as every other Linux application sees it: a PipeWire "Video/Source" node that
// browsers (through the camera portal), OBS and GStreamer list as a camera.
//
// Frames are copied once into the stream's own MemFd buffers (about 0.5 ms for 1280 × 720 here): a
// stream's buffers are fixed when a consumer links, while frames come from any of the feeding
// application's pool buffers, which it reuses as soon as the camera lets go, long before every
// PipeWire consumer would. A picture marked unchanging is copied once per buffer.
//
// Lives on a thread of its own ("quillory.camera.pipewire", a pw_thread_loop): it connects when a
// PipeWire daemon is reachable and again whenever the daemon starts or restarts, quietly and
// without polling fast. send() may be called from any thread; setOnState() before start().
class CameraNode {
public:
    enum class State {
        waiting,    // no daemon reachable; connects once one appears
        published,  // the node exists; no consumer is linked
        streaming,  // at least one consumer is linked: frames are delivered
    };

    // What the node offers: pixels of this size and format at this rate; a format it carries.
    struct Format {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::uint32_t framesPerSecond = 0;
        std::uint32_t pixelFormat = media::pixelFormat32BGRA;
    };
    // Whether the node can offer pixels of this format: 'BGRA' alone (offered as BGRA and BGRx).
    static bool carries(std::uint32_t pixelFormat);

    // One picture to deliver, of the node's size and format, `bytesPerRow` at least width × 4. Without
    // `keepAlive` its pixels are copied before send() returns. With it, send() returns at once and
    // they are copied in the PipeWire cycle send() starts, on PipeWire's data thread, which holds
    // `keepAlive` (whatever keeps the memory and its descriptor valid and the pixels unchanged) until then.
    struct Frame {
        int fd = -1;  // memfd (or any readable, mappable file) holding the pixels
        std::uint64_t offset = 0;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::uint32_t bytesPerRow = 0;
        std::uint64_t presentationNanos = 0;  // host clock (CLOCK_MONOTONIC)
        // The caller's promise that these pixels never change (the placeholder): a PipeWire buffer
        // that already holds them goes out again without a copy.
        bool unchanging = false;
        std::shared_ptr<const void> keepAlive;
    };

    enum class SendResult {
        delivered,     // copied into a PipeWire buffer and queued
        queued,        // handed to PipeWire's data thread (`keepAlive`)
        noConsumer,    // nobody is linked: no work was done
        busy,          // every buffer is still with the consumers: dropped
        unsupported,   // not the node's size or unreadable: dropped
    };

    static constexpr const char* nodeName = "quillory-camera";
    static constexpr const char* nodeDescription = "Quillory Camera";

    explicit CameraNode(Format format);
    ~CameraNode();
    CameraNode(const CameraNode&) = delete;
    CameraNode& operator=(const CameraNode&) = delete;

    // Called on the node's thread on every change of state.
    void setOnState(std::function<void(State)> onState);
    // Starts the thread and the first connection attempt.
    void start();

    SendResult send(const Frame& frame);
    State state() const;
    Format format() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::pipewire
