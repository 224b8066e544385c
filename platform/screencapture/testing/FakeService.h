#pragma once

#include "platform/screencapture/ScreenCapture.h"

#include <mutex>

namespace platform::screencapture::testing {

class FakeService;

// A stream that the test drives: it delivers what the test hands it and stops when told.
class FakeStream : public Stream, public std::enable_shared_from_this<FakeStream> {
public:
    FakeStream(ContentFilter filter, StreamConfiguration configuration, std::weak_ptr<StreamDelegate> delegate);

    OptionalError addStreamOutput(std::weak_ptr<StreamOutput> output, OutputType type,
                                  std::shared_ptr<dispatch::Queue> sampleHandlerQueue) override;
    void startCapture(Completion completion) override;
    void stopCapture(Completion completion) override;
    std::optional<std::string> sharedName() const override;

    // Posts `sample` to every output of `type`, on its queue.
    void deliver(std::shared_ptr<const SampleBuffer> sample, OutputType type = OutputType::screen);
    // The service ends the stream by itself; the delegate hears it on the calling thread.
    void stopByItself(const Error& error);

    const ContentFilter filter;
    const StreamConfiguration configuration;

    // Scripted answers.
    OptionalError addOutputError;
    OptionalError startError;
    OptionalError stopError;
    std::optional<std::string> sharedNameAnswer;
    // The start answers only at answerStart(), as a desktop's dialog does once the person has chosen.
    bool holdStart = false;
    void answerStart();
    bool startHeld() const;

    bool isRunning() const;
    int stopRequests() const;
    std::size_t outputCount() const;

private:
    struct Output {
        std::weak_ptr<StreamOutput> receiver;
        OutputType type;
        std::shared_ptr<dispatch::Queue> queue;
    };
    std::weak_ptr<StreamDelegate> delegate_;
    mutable std::mutex mutex_;
    std::vector<Output> outputs_;
    bool running_ = false;
    int stopRequests_ = 0;
    Completion heldStart_;
};

// A service whose content, errors and permission the test sets; completions run on the calling thread.
class FakeService : public Service {
public:
    struct ContentRequest {
        bool excludeDesktopWindows;
        bool onScreenWindowsOnly;
    };

    void getShareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                             ContentCompletion completion) override;
    std::shared_ptr<Stream> makeStream(ContentFilter filter, StreamConfiguration configuration,
                                       std::weak_ptr<StreamDelegate> delegate) override;
    bool preflightScreenCaptureAccess() override;
    bool requestScreenCaptureAccess() override;

    void setContent(ShareableContent content);
    void setContentError(OptionalError error);
    void setAccess(bool granted, bool grantedOnRequest);
    bool asksBeforeCapturing() const override;
    // Whether it asks as a desktop's portal does.
    void setAsks(bool asks);
    // Scripted answers for the next stream made.
    OptionalError nextAddOutputError;
    OptionalError nextStartError;
    std::optional<std::string> nextSharedName;
    bool nextHoldStart = false;

    std::vector<ContentRequest> contentRequests() const;
    std::vector<std::shared_ptr<FakeStream>> streams() const;
    std::shared_ptr<FakeStream> lastStream() const;
    int accessRequests() const;

private:
    mutable std::mutex mutex_;
    ShareableContent content_;
    OptionalError contentError_;
    std::vector<ContentRequest> requests_;
    std::vector<std::shared_ptr<FakeStream>> streams_;
    bool granted_ = true;
    bool grantedOnRequest_ = true;
    int accessRequests_ = 0;
    bool asks_ = false;
};

// A BGRA picture of one colour, for samples.
ImageBuffer solidImage(int width, int height, std::uint8_t blue, std::uint8_t green, std::uint8_t red);

}  // namespace platform::screencapture::testing
