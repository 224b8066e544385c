#pragma once

// What every capture backend's stream shares: its outputs and their queue-depth count, the stop
// request, the pool of output pictures and their delivery at the configured size, and the thread
// the capture runs on. A backend supplies only the session that produces pixels.
#include "platform/base/Mutex.h"
#include "platform/base/Wakeup.h"
#include "platform/screencapture/ScreenCapture.h"
#include "platform/screencapture/core/Scaling.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace platform::screencapture::core {

// Shared by a stream object (any thread) and its capture thread. Delivery runs on the capture
// thread only; the outputs and the stop request are guarded by a mutex.
class StreamCore : public std::enable_shared_from_this<StreamCore> {
public:
    StreamCore(ContentFilter filter, StreamConfiguration configuration, std::weak_ptr<StreamDelegate> delegate)
        : filter(std::move(filter)), configuration(configuration), delegate_(std::move(delegate)) {}

    const ContentFilter filter;
    const StreamConfiguration configuration;

    // Any thread.
    void addOutput(std::weak_ptr<StreamOutput> receiver, OutputType type, std::shared_ptr<dispatch::Queue> queue);
    // False when the stream was started before.
    bool markStarted();
    // Asks the capture thread to end; `completion` runs once it has (at once when it is not running).
    void requestStop(Stream::Completion completion);
    bool stopping();
    int wakeDescriptor() const { return wake_.fd(); }

    // On the capture thread. The thread has ended: an error that no stop asked for goes to the delegate.
    void finish(OptionalError error);
    // Samples the receivers have not taken yet reach the queue depth: make nothing now.
    bool full() const;
    // The last picture again, with status idle; false when there is none yet.
    bool repeatLast();
    // `pixels` fitted into the configured size in a buffer of the pool, delivered as complete. With
    // `changed`, the pixels differ from the last delivered ones only there: the rest of the picture
    // is the last one's, and only that area is scaled again.
    void deliver(const Pixels& pixels, std::optional<Area> changed = std::nullopt);
    // Output size of the pictures.
    int width() const { return std::max(2, configuration.width); }
    int height() const { return std::max(2, configuration.height); }

    // What the stream shows, once the session has learnt it (any thread).
    void setSharedName(std::string name);
    std::optional<std::string> sharedName() const;

    // Once, by the stream object that owns this core: the stream the delegate is told about.
    void setStream(std::weak_ptr<Stream> stream) { stream_ = std::move(stream); }

private:
    struct Output {
        std::weak_ptr<StreamOutput> receiver;
        OutputType type;
        std::shared_ptr<dispatch::Queue> queue;
    };
    void send(const ImageBuffer& image, FrameStatus status);
    std::shared_ptr<std::vector<std::uint8_t>> buffer(std::size_t size);

    const std::weak_ptr<StreamDelegate> delegate_;
    std::weak_ptr<Stream> stream_;
    Wakeup wake_;  // raised when a stop is asked
    std::atomic<int> inFlight_{0};

    mutable Mutex mutex_;
    std::vector<Output> outputs_ GUARDED_BY(mutex_);
    std::optional<std::string> sharedName_ GUARDED_BY(mutex_);
    bool started_ GUARDED_BY(mutex_) = false;
    bool finished_ GUARDED_BY(mutex_) = false;
    bool stopRequested_ GUARDED_BY(mutex_) = false;
    Stream::Completion stopCompletion_ GUARDED_BY(mutex_);

    // The capture thread's own.
    std::optional<ImageBuffer> last_;
    int lastSourceWidth_ = 0, lastSourceHeight_ = 0;  // what the last picture was scaled from
    std::vector<std::shared_ptr<std::vector<std::uint8_t>>> pool_;
};

// The capture of one stream: set up, report through `started`, then run until a stop is asked or it
// fails, and end with `core->finish`. Runs on the stream's own thread.
using Session = std::function<void(std::shared_ptr<StreamCore> core, Stream::Completion started)>;

// A stream whose session runs on a thread of its own from startCapture on. `noQueue` answers an
// output without a queue, `startedTwice` a second start.
std::shared_ptr<Stream> makeThreadedStream(std::shared_ptr<StreamCore> core, Session session, Error noQueue,
                                           Error startedTwice);

}  // namespace platform::screencapture::core
