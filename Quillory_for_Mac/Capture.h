#pragma once

#include "Source.h"
#include "platform/base/Error.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Timer.h"
#include "platform/graphics/Graphics.h"
#include "platform/media/PixelBuffer.h"
#include "platform/screencapture/ScreenCapture.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Turns one window, one display, what the desktop shares or the test pattern into JPEG pictures
// for the tablet link.
// Made and driven on the main queue; `stream` and `testTimer` change only on `queue`
// ("quillory.mac.capture"), where every sample and timer tick runs.
class Capture : public platform::screencapture::StreamOutput,
                public platform::screencapture::StreamDelegate,
                public std::enable_shared_from_this<Capture> {
public:
    struct CaptureError {
        enum class Case { gone };
        Case value = Case::gone;

        static constexpr const char* domain = "Capture.CaptureError";
        static CaptureError gone() { return {Case::gone}; }
        std::string localizedDescription() const;
        // The form in which `start` reports it.
        platform::Error error() const;
    };

    struct Size {
        int width = 0;
        int height = 0;
        bool operator==(const Size&) const = default;
    };

    // `captureQueue` is for tests; by default Capture makes its own.
    static std::shared_ptr<Capture> make(std::shared_ptr<platform::dispatch::Queue> mainQueue,
                                         std::shared_ptr<platform::screencapture::Service> service,
                                         std::optional<std::string> ownBundleIdentifier,
                                         std::shared_ptr<platform::dispatch::Queue> captureQueue = nullptr);

    // Set once, right after make, on the main queue.
    std::function<void(std::vector<std::uint8_t>)> onFrame;  // called on `queue`
    std::function<bool()> canSend;                           // called on `queue`; absent: no
    std::function<void(std::optional<std::string>)> onStop;  // called on the main queue

    // Both complete on the main queue. `start` stops whatever runs first.
    void start(Source::Kind kind, std::function<void(platform::OptionalError)> completion);
    void stop(std::function<void()> completion);
    // On the main queue.
    void startTestPattern();
    // What the running stream shows, as the service named it once the stream started (a desktop's
    // dialog chose it); none when the service names nothing more than the source did. On the main
    // queue, set before `start` completes.
    const std::optional<std::string>& sharedName() const;

    // Test picture number `n` as JPEG; any thread.
    static std::optional<std::vector<std::uint8_t>> testFrame(std::int64_t n);
    // The stream's output size for a source of `width` × `height` points.
    static Size outputSize(double width, double height);

    const std::shared_ptr<platform::dispatch::Queue>& queue() const { return queue_; }
    // On `queue`.
    std::shared_ptr<platform::screencapture::Stream> stream() const;
    bool testPatternRunning() const;

    // The capture service's callbacks, on `queue` and on a thread of the service's.
    void didOutputSampleBuffer(const platform::screencapture::SampleBuffer& sample,
                               platform::screencapture::OutputType type) override;
    void didStopWithError(platform::screencapture::Stream& stream, const platform::Error& error) override;

    Capture(std::shared_ptr<platform::dispatch::Queue> mainQueue,
            std::shared_ptr<platform::screencapture::Service> service, std::optional<std::string> ownBundleIdentifier,
            std::shared_ptr<platform::dispatch::Queue> captureQueue);

private:
    using Completion = std::function<void(platform::OptionalError)>;
    void stopOnQueue(std::function<void()> then);
    // The steps of `start`: on `queue` unless said otherwise; each runs only while Capture lives.
    void restartOnQueue(Source::Kind kind, const Completion& completion);
    void fetchContent(Source::Kind kind, const Completion& completion);
    // On a thread of the service's.
    void contentFetched(Source::Kind kind, const Completion& completion,
                        platform::screencapture::ShareableContent content, platform::OptionalError error);
    void startWithContent(Source::Kind kind, const platform::screencapture::ShareableContent& content,
                          Completion completion);
    // On a thread of the service's.
    void streamStarted(const std::shared_ptr<platform::screencapture::Stream>& stream, const Completion& completion,
                       platform::OptionalError error);
    void adoptStream(const std::shared_ptr<platform::screencapture::Stream>& stream, const Completion& completion);
    void startTestPatternOnQueue();
    void streamStopped(const platform::screencapture::Stream* stopped, const std::string& description);
    void testTick(const std::shared_ptr<std::int64_t>& counter);
    // Encodes `image` and hands it on, or keeps it as owed until the minimum interval has passed.
    void send(std::shared_ptr<platform::media::PixelBuffer> image);
    // The minimum interval since the last picture has passed.
    bool pictureDue() const;
    // Sends what waited for the minimum interval once it has passed.
    void armCatchUp();
    void catchUp();
    void finish(const Completion& completion, platform::OptionalError error);

    std::shared_ptr<platform::dispatch::Queue> mainQueue_;
    std::shared_ptr<platform::screencapture::Service> service_;
    std::optional<std::string> ownBundleIdentifier_;
    std::shared_ptr<platform::dispatch::Queue> queue_;
    platform::graphics::JPEGEncoder context_;
    std::shared_ptr<platform::screencapture::Stream> stream_ GUARDED_BY(*queue_);
    std::shared_ptr<platform::dispatch::TimerSource> testTimer_ GUARDED_BY(*queue_);
    // The newest complete picture refused by canSend, or made too soon after the last one.
    std::shared_ptr<platform::media::PixelBuffer> owed_ GUARDED_BY(*queue_);
    std::optional<std::string> sharedName_ GUARDED_BY(*mainQueue_);
    // No two pictures closer than the minimum frame interval, whatever the service's catch-up or
    // the timer's delivers: one that comes early waits for its turn.
    std::optional<platform::dispatch::TimePoint> lastPicture_ GUARDED_BY(*queue_);
    bool catchUpArmed_ GUARDED_BY(*queue_) = false;
    bool testOwed_ GUARDED_BY(*queue_) = false;  // a test tick came too early
    std::shared_ptr<std::int64_t> testCounter_ GUARDED_BY(*queue_);
};
