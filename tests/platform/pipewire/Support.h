#pragma once

// What the camera-node tests and benchmark share: the servers they start themselves (a second
// PipeWire daemon) and a GStreamer pipewiresrc consumer, the client we did not write.

#include "platform/base/ChildProcess.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillory::test {

// A server (pipewire, wireplumber) started by the test itself, its output discarded.
platform::ChildProcess daemon(const std::string& name, std::map<std::string, std::string> environment = {});

// Stops the sandbox's own PipeWire (not our child): SIGTERM, then waits until it has exited, so
// that a new daemon can take its socket. False when it is still running after `timeout`.
bool stopSandboxPipeWire(std::chrono::milliseconds timeout);
// Whether a PipeWire daemon answers within `timeout`. WirePlumber started before that quits at once.
bool waitForPipeWire(std::chrono::milliseconds timeout);

std::string buildPath(const std::string& relative);
std::string publisherPath();

// The pipewiresrc client in this process. Frames come out as 'BGRA' of the size asked for.
class Consumer {
public:
    struct Frame {
        std::vector<std::uint8_t> pixels;  // tightly packed rows
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::chrono::steady_clock::time_point arrival;
        std::uint64_t arrivalTicks = 0;
        std::uint64_t number() const;
        std::uint64_t sentTicks() const;
        // (B, G, R, A) at a pixel
        std::uint32_t pixel(std::uint32_t x, std::uint32_t y) const;
    };

    explicit Consumer(const std::string& target = "quillory-camera", std::uint32_t width = 1280, std::uint32_t height = 720);
    ~Consumer();
    Consumer(const Consumer&) = delete;
    Consumer& operator=(const Consumer&) = delete;

    // Whether the pipeline could be built and started.
    bool started() const { return started_; }
    std::optional<Frame> next(std::chrono::milliseconds timeout, bool keepPixels = true);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    bool started_ = false;
};

// Packs (B, G, R, A) as Consumer::Frame::pixel reports it.
constexpr std::uint32_t bgra(std::uint8_t b, std::uint8_t g, std::uint8_t r, std::uint8_t a = 0xFF) {
    return std::uint32_t(b) << 24 | std::uint32_t(g) << 16 | std::uint32_t(r) << 8 | a;
}

// What the camera extension sends: its placeholder (the background rgb(0.08, 0.09, 0.11) and the
// title's white letters on the middle rows), or the feeder's frames of one colour.
constexpr auto placeholderBackground = bgra(0x1C, 0x17, 0x14);
constexpr auto fedColour = bgra(0x40, 0x80, 0xC0);
bool isPlaceholder(const Consumer::Frame& frame);
bool isFed(const Consumer::Frame& frame);

// The first frame within `timeout` that `wanted` accepts.
std::optional<Consumer::Frame> waitFor(Consumer& consumer, bool (*wanted)(const Consumer::Frame&),
                                       std::chrono::milliseconds timeout);

// Display names of the Video/Source devices GstDeviceMonitor lists, once `wanted` is among them or
// `timeout` has passed. Asked in a process of its own (quillory-video-sources): GStreamer's
// PipeWire device provider and pipewiresrc in one process have been seen to corrupt its heap.
std::vector<std::string> videoSourceNames(const std::string& wanted, std::chrono::milliseconds timeout);
// The same in this process (what quillory-video-sources runs).
std::vector<std::string> listVideoSources(const std::string& wanted, std::chrono::milliseconds timeout);

}  // namespace quillory::test
