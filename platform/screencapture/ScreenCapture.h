#pragma once

#include "platform/base/Error.h"
#include "platform/dispatch/Queue.h"
#include "platform/media/Geometry.h"
#include "platform/media/PixelFormat.h"
#include "platform/media/SampleBuffer.h"
#include "platform/media/Time.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The screen-capture service: what can be captured, and streams of pictures of it.
namespace platform::screencapture {

// Frames here are in points, origin at the top left of the whole desktop.
using media::Rect;

struct RunningApplication {
    std::string bundleIdentifier;
    std::string applicationName;
    std::int32_t processID = 0;  // 0 when unknown
    bool operator==(const RunningApplication&) const = default;
};

struct Display {
    std::uint32_t displayID = 0;
    int width = 0;   // points
    int height = 0;  // points
    Rect frame;
    bool operator==(const Display&) const = default;
};

struct Window {
    std::uint32_t windowID = 0;
    Rect frame;
    std::optional<std::string> title;
    std::optional<RunningApplication> owningApplication;
    int windowLayer = 0;
    bool isOnScreen = false;
    bool operator==(const Window&) const = default;
};

// A share whose content the desktop decides, where it lists none of its windows to us: what the
// person picks in the desktop's own dialog, or again what they granted last.
struct DesktopChoice {
    enum class Case { askTheDesktop, lastGrant };
    Case kind = Case::askTheDesktop;
    std::string name;                   // as the picker shows it
    std::optional<std::string> detail;  // what the picker adds to the name (the size of a grant)
    int width = 0;                      // points, as far as known before the share
    int height = 0;                     // points
    bool operator==(const DesktopChoice&) const = default;
};

struct ShareableContent {
    ShareableContent() = default;
    ShareableContent(std::vector<Display> displays, std::vector<Window> windows = {},
                     std::vector<DesktopChoice> desktopChoices = {})
        : displays(std::move(displays)), windows(std::move(windows)), desktopChoices(std::move(desktopChoices)) {}

    std::vector<Display> displays;
    std::vector<Window> windows;                // front to back
    std::vector<DesktopChoice> desktopChoices;  // in the order the picker shows them
};

// What a stream shows: a display without some windows, one window alone, or what the desktop chooses.
struct ContentFilter {
    std::optional<Display> display;
    std::vector<Window> excludedWindows;
    std::optional<Window> window;
    std::optional<DesktopChoice> desktopChoice;

    static ContentFilter displayExcludingWindows(Display display, std::vector<Window> excluded) {
        ContentFilter filter;
        filter.display = std::move(display);
        filter.excludedWindows = std::move(excluded);
        return filter;
    }
    static ContentFilter desktopIndependentWindow(Window window) {
        ContentFilter filter;
        filter.window = std::move(window);
        return filter;
    }
    static ContentFilter chosenByDesktop(DesktopChoice choice) {
        ContentFilter filter;
        filter.desktopChoice = std::move(choice);
        return filter;
    }
};

using media::Time;

using media::pixelFormat32BGRA;

struct StreamConfiguration {
    int width = 1920;
    int height = 1080;
    Time minimumFrameInterval = Time::invalid();  // invalid or 0: as fast as the content changes
    std::uint32_t pixelFormat = pixelFormat32BGRA;
    int queueDepth = 3;
    bool showsCursor = true;
};

// A picture in memory, 32 bits a pixel in `pixelFormat`, rows of `bytesPerRow` bytes.
struct ImageBuffer {
    int width = 0;
    int height = 0;
    std::size_t bytesPerRow = 0;
    std::uint32_t pixelFormat = pixelFormat32BGRA;
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;

    const std::uint8_t* data() const { return bytes ? bytes->data() : nullptr; }
};

// A stream's samples are media samples whose image buffer shows an ImageBuffer's bytes (kept, not
// copied) and whose first attachment holds the frame's status.
using media::Attachments;
using media::FrameStatus;
using media::SampleBuffer;

// A sample of `image` at the host clock's time now, with `status` (none: no attachments at all).
inline std::shared_ptr<const SampleBuffer> makeSample(const ImageBuffer& image, std::optional<FrameStatus> status) {
    auto pixels = media::PixelBuffer::wrapBorrowed(image.bytes, image.data(), image.width, image.height,
                                                   image.bytesPerRow, image.pixelFormat);
    const auto now = media::Time::make(static_cast<std::int64_t>(dispatch::hostTicks()), 1'000'000'000);
    return SampleBuffer::createForCapturedImage(std::move(pixels), now, status);
}

enum class OutputType { screen, audio, microphone };

class Stream;

// Receives the samples of a stream, on the queue given with it.
class StreamOutput {
public:
    virtual ~StreamOutput() = default;
    virtual void didOutputSampleBuffer(const SampleBuffer& sample, OutputType type) = 0;
};

// Told when a stream has stopped by itself, on a thread of the service's choosing.
class StreamDelegate {
public:
    virtual ~StreamDelegate() = default;
    virtual void didStopWithError(Stream& stream, const Error& error) = 0;
};

// One capture. Outputs and delegate are held weakly; completions run on a thread of the service.
class Stream {
public:
    using Completion = std::function<void(OptionalError)>;
    virtual ~Stream() = default;

    virtual OptionalError addStreamOutput(std::weak_ptr<StreamOutput> output, OutputType type,
                                          std::shared_ptr<dispatch::Queue> sampleHandlerQueue) = 0;
    virtual void startCapture(Completion completion) = 0;
    virtual void stopCapture(Completion completion) = 0;
    // What the stream shows, named as a source is, where the service learnt it only as the capture
    // started (a desktop's own dialog chose it); none otherwise. Any thread, once started.
    virtual std::optional<std::string> sharedName() const { return std::nullopt; }
};

// The service itself. Completions run on a thread of the service's choosing.
class Service {
public:
    using ContentCompletion = std::function<void(ShareableContent content, OptionalError error)>;
    virtual ~Service() = default;

    virtual void getShareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                                     ContentCompletion completion) = 0;
    virtual std::shared_ptr<Stream> makeStream(ContentFilter filter, StreamConfiguration configuration,
                                               std::weak_ptr<StreamDelegate> delegate) = 0;

    // Screen-recording permission: whether it is granted, and asking the user for it.
    virtual bool preflightScreenCaptureAccess() = 0;
    virtual bool requestScreenCaptureAccess() = 0;

    // Whether a stream's start may wait for the person, who chooses what to share in the desktop's
    // own dialog; such a start completes once the stream's first picture has come. Any thread.
    virtual bool asksBeforeCapturing() const { return false; }
};

}  // namespace platform::screencapture
