/*
 * Delivers JPEG pictures from a screen capture stream or from a timer-driven test pattern, at a
 * limited rate. A start runs as a chain of callbacks: stop what runs, fetch the current content,
 * build a filter, start the stream, then adopt it on the capture queue. Samples and timer ticks
 * both ask canSend, then check the time since the last picture, then encode and call onFrame. They
 * share lastPicture_, so the minimum spacing holds even across a change of source. Stream, timer
 * and owed state belong to the capture queue, while results and names go back over the main queue.
 */
#include "Capture.h"

#include "CaptureSources.h"

#include "platform/base/WeakCall.h"
#include "platform/graphics/BitmapContext.h"

#include <chrono>
#include <cmath>

namespace sc = platform::screencapture;
using platform::weakCall;
using platform::dispatch::Priority;
using platform::dispatch::TimerSource;

namespace {

constexpr std::int64_t testWidth = 1280;
constexpr std::int64_t testHeight = 720;
// This is the width 1280 less the disc's 160, so the disc stays inside the canvas. It has to
// remain a multiple of testDiscStep: 1120 / 8 gives 140 positions.
constexpr std::int64_t testDiscTravel = 1120;  // the disc's left edge runs from 0 to 1112
constexpr std::int64_t testDiscStep = 8;
// The minimum frame interval asked of the service, kept by every picture handed on, the test
// pattern's included; rounded up to the nanosecond, so that fifteen of them span more than a second.
constexpr auto pictureInterval = std::chrono::nanoseconds((1'000'000'000 + 14) / 15);
// The timer period equals the minimum spacing, 66'666'667 ns, so a tick that runs slightly early
// is held back by pictureDue and made up by catchUp.
constexpr auto testInterval = pictureInterval;

// Only a complete sample, or one without any status, is worth a picture.
bool isIncomplete(const sc::SampleBuffer& sample) {
    const auto* attachments = sample.sampleAttachments();
    if (!attachments || attachments->empty()) return false;
    const auto& status = attachments->front().status;
    return status && *status != sc::FrameStatus::complete;
}

// Truncates to whole pixels, raises anything below 3 to 2, then clears the lowest bit so that the
// side is even: 801 gives 800, and 0 gives 2.
int scaledSide(double side, double scale) {
    auto pixels = static_cast<std::int64_t>(side * scale);
    if (pixels < 3) pixels = 2;
    return static_cast<int>(pixels & ~std::int64_t{1});
}

}  // namespace

std::string Capture::CaptureError::localizedDescription() const {
    return "That window or screen is no longer there. Pick it again.";
}

// The numeric code is the position of the case in the enum, so reordering the cases changes the
// codes that callers see.
platform::Error Capture::CaptureError::error() const {
    return {domain, static_cast<int>(value), localizedDescription()};
}

// The object has to be owned by a shared_ptr: the callbacks and the stream's delegate are built
// from weak_from_this(), which is empty on an object made any other way.
std::shared_ptr<Capture> Capture::make(std::shared_ptr<platform::dispatch::Queue> mainQueue,
                                       std::shared_ptr<sc::Service> service,
                                       std::optional<std::string> ownBundleIdentifier,
                                       std::shared_ptr<platform::dispatch::Queue> captureQueue) {
    return std::make_shared<Capture>(std::move(mainQueue), std::move(service), std::move(ownBundleIdentifier),
                                     std::move(captureQueue));
}

// A queue passed in must be serial too, because the state kept on it has no lock.
Capture::Capture(std::shared_ptr<platform::dispatch::Queue> mainQueue, std::shared_ptr<sc::Service> service,
                 std::optional<std::string> ownBundleIdentifier,
                 std::shared_ptr<platform::dispatch::Queue> captureQueue)
    : mainQueue_(std::move(mainQueue)),
      service_(std::move(service)),
      ownBundleIdentifier_(std::move(ownBundleIdentifier)),
      queue_(captureQueue ? std::move(captureQueue)
                          : platform::dispatch::makeSerialQueue("quillory.mac.capture", Priority::userInitiated)) {}

// Wide sources shrink to 1280 across and smaller ones are never enlarged: 2560 × 1440 has scale
// 0.5 and gives 1280 × 720. Only the width sets the scale, so a 1000 × 3000 window keeps its
// height. A width of 1 or less takes scale 1, which also avoids dividing by zero.
Capture::Size Capture::outputSize(double width, double height) {
    const double scale = width <= 1 ? 1.0 : std::min(1280.0 / width, 1.0);
    return {scaledSide(width, scale), scaledSide(height, scale)};
}

std::shared_ptr<sc::Stream> Capture::stream() const {
    queue_->assertCurrent();
    return stream_;
}

bool Capture::testPatternRunning() const {
    queue_->assertCurrent();
    return testTimer_ != nullptr;
}

// Only posts to the main queue, so the steps on the service's threads may call it as well as those
// on the capture queue. An empty completion is dropped.
void Capture::finish(const Completion& completion, platform::OptionalError error) {
    if (!completion) return;
    mainQueue_->async([completion, error = std::move(error)] { completion(error); });
}

void Capture::start(Source::Kind kind, Completion completion) {
    queue_->async(weakCall(weak_from_this(), &Capture::restartOnQueue, kind, std::move(completion)));
}

void Capture::restartOnQueue(Source::Kind kind, const Completion& completion) {
    queue_->assertCurrent();
    // The next step waits until the old stream has answered its stop. With no stream it runs at
    // once, still on the capture queue.
    stopOnQueue(weakCall(weak_from_this(), &Capture::fetchContent, kind, completion));
}

void Capture::fetchContent(Source::Kind kind, const Completion& completion) {
    queue_->assertCurrent();
    // Content is fetched anew for each start, so a window or display that has gone since it was
    // listed is noticed in startWithContent.
    service_->getShareableContent(true, false, weakCall(weak_from_this(), &Capture::contentFetched, kind, completion));
}

// Touches no state of the capture queue: it reports the error or hops to that queue with the
// content.
void Capture::contentFetched(Source::Kind kind, const Completion& completion, sc::ShareableContent content,
                             platform::OptionalError error) {
    if (error) return finish(completion, std::move(error));
    queue_->async(weakCall(weak_from_this(), &Capture::startWithContent, kind, std::move(content), completion));
}

// Finds the first entry that matches the kind and takes filter and size from it together. An unset
// filter afterwards means that nothing matched.
void Capture::startWithContent(Source::Kind kind, const sc::ShareableContent& content, Completion completion) {
    queue_->assertCurrent();
    std::optional<sc::ContentFilter> filter;
    Size size;
    using Case = Source::Kind::Case;
    if (kind.kind == Case::askTheDesktop || kind.kind == Case::lastGrant) {
        const auto wanted =
            kind.kind == Case::lastGrant ? sc::DesktopChoice::Case::lastGrant : sc::DesktopChoice::Case::askTheDesktop;
        // Desktop choices are matched by their kind alone, displays and windows by id.
        for (const auto& choice : content.desktopChoices) {
            if (choice.kind != wanted) continue;
            filter = sc::ContentFilter::chosenByDesktop(choice);
            size = outputSize(choice.width, choice.height);
            break;
        }
    } else if (kind.kind == Case::display) {
        for (const auto& display : content.displays) {
            if (display.displayID != kind.id) continue;
            std::vector<sc::Window> own;
            // The app's own windows are left out of a display's picture. Without a bundle
            // identifier, the windows that have no owner are left out instead.
            for (const auto& window : content.windows)
                if (ownedBy(window, ownBundleIdentifier_)) own.push_back(window);
            filter = sc::ContentFilter::displayExcludingWindows(display, std::move(own));
            size = outputSize(display.width, display.height);
            break;
        }
    } else {
        for (const auto& window : content.windows) {
            if (window.windowID != kind.id) continue;
            filter = sc::ContentFilter::desktopIndependentWindow(window);
            size = outputSize(window.frame.width, window.frame.height);
            break;
        }
    }
    // The source vanished between listing and start. The old stream is already stopped by now, so
    // nothing is running after this failure.
    if (!filter) return finish(completion, CaptureError::gone().error());

    sc::StreamConfiguration configuration;
    configuration.width = size.width;
    configuration.height = size.height;
    // Has to agree with pictureInterval, which enforces the same limit again on whatever is
    // delivered.
    configuration.minimumFrameInterval = sc::Time::make(1, 15);
    // send drops pictures in any other format without a report, so both places must change
    // together.
    configuration.pixelFormat = sc::pixelFormat32BGRA;
    configuration.queueDepth = 3;
    configuration.showsCursor = true;

    // The stream gets Capture only as weak pointers. Capture owns the stream through stream_, so
    // strong ones could keep both alive for good.
    auto stream = service_->makeStream(std::move(*filter), configuration, weak_from_this());
    if (!stream) return finish(completion, CaptureError::gone().error());
    // The output is attached before the start, and its samples are asked for on the capture queue,
    // as didOutputSampleBuffer asserts.
    if (auto error = stream->addStreamOutput(weak_from_this(), sc::OutputType::screen, queue_))
        return finish(completion, std::move(error));

    // stream_ is still empty here, so the stream itself travels with the callback. A start that
    // fails leaves no member to reset.
    stream->startCapture(weakCall(weak_from_this(), &Capture::streamStarted, stream, std::move(completion)));
}

void Capture::streamStarted(const std::shared_ptr<sc::Stream>& stream, const Completion& completion,
                            platform::OptionalError error) {
    if (error) return finish(completion, std::move(error));
    queue_->async(weakCall(weak_from_this(), &Capture::adoptStream, stream, completion));
}

void Capture::adoptStream(const std::shared_ptr<sc::Stream>& stream, const Completion& completion) {
    queue_->assertCurrent();
    // From here on stopOnQueue can reach the stream and streamStopped recognises it.
    stream_ = stream;
    // The name is read here and stored in the same main queue task that calls completion, so
    // completion can already read sharedName().
    mainQueue_->async(weakCall(weak_from_this(), [name = stream->sharedName(), completion](Capture& self) {
        self.mainQueue_->assertCurrent();
        self.sharedName_ = name;
        if (completion) completion(std::nullopt);
    }));
}

// Neither stop nor a failed start clears the name; the next adopted stream overwrites it. Copy the
// value if it must outlast that.
const std::optional<std::string>& Capture::sharedName() const {
    mainQueue_->assertCurrent();
    return sharedName_;
}

void Capture::stop(std::function<void()> completion) {
    // The inner callback holds the main queue instead of Capture, so completion still arrives if
    // Capture goes away while the stream is stopping.
    queue_->async(weakCall(weak_from_this(), [main = mainQueue_, completion = std::move(completion)](Capture& self) {
        self.stopOnQueue([main, completion] {
            if (completion) main->async(completion);
        });
    }));
}

// Ends the timer and the stream and forgets owed pictures, then calls `then` on the capture queue:
// inline if there was no stream, otherwise after the stream's answer.
void Capture::stopOnQueue(std::function<void()> then) {
    queue_->assertCurrent();
    if (testTimer_) {
        testTimer_->cancel();
        testTimer_ = nullptr;
    }
    // catchUpArmed_ stays as it is, since a catch-up already scheduled still fires, finds nothing
    // owed and clears the flag. lastPicture_ stays too, so the next source's first picture keeps
    // its distance.
    owed_.reset();
    testOwed_ = false;
    // Emptied before the stream answers, so a second stop does not stop it twice and a late notice
    // from it no longer matches in streamStopped.
    auto stream = std::exchange(stream_, nullptr);
    if (!stream) return then();
    // The answer may come on any thread; what follows runs on the queue again. Its error is ignored.
    stream->stopCapture([queue = queue_, then = std::move(then)](platform::OptionalError) { queue->async(then); });
}

void Capture::startTestPattern() {
    mainQueue_->assertCurrent();
    queue_->async(weakCall(weak_from_this(), &Capture::startTestPatternOnQueue));
}

void Capture::startTestPatternOnQueue() {
    queue_->assertCurrent();
    // A repeated start replaces the timer, so the pattern begins again at picture 1.
    if (testTimer_) testTimer_->cancel();
    auto timer = TimerSource::make(queue_);
    timer->schedule(testInterval);
    // Copies of the handler share one counter, which starts afresh with each timer.
    testCounter_ = std::make_shared<std::int64_t>(0);
    // A tick owed by the previous timer must not be made up with the new counter.
    testOwed_ = false;
    timer->setHandler(weakCall(weak_from_this(), &Capture::testTick, testCounter_));
    testTimer_ = timer;
    // Ticks may begin only now that the handler and testTimer_ are set.
    timer->resume();
}

// The counter moves only when a picture is about to be drawn, so refused or early ticks do not
// make the disc jump. A refusal by canSend leaves nothing owed, as the next tick brings another
// chance.
void Capture::testTick(const std::shared_ptr<std::int64_t>& counter) {
    queue_->assertCurrent();
    if (!canSend || !canSend()) return;
    if (!pictureDue()) {
        testOwed_ = true;
        return armCatchUp();
    }
    ++*counter;
    auto picture = testFrame(*counter);
    if (picture && onFrame) {
        // Set only when a picture really goes out, so a failed encoding does not delay the next
        // one.
        lastPicture_ = queue_->now();
        onFrame(std::move(*picture));
    }
}

bool Capture::pictureDue() const {
    queue_->assertCurrent();
    // The first picture is due at once, and one exactly at the interval counts as due.
    return !lastPicture_ || queue_->now() - *lastPicture_ >= pictureInterval;
}

void Capture::armCatchUp() {
    queue_->assertCurrent();
    // One pending catch-up is enough, because it sends whatever is newest when it fires. The
    // second test guards the dereference below.
    if (catchUpArmed_ || !lastPicture_) return;
    catchUpArmed_ = true;
    // Timed from the last picture, not from the early one: with the last at 100 ms and a sample at
    // 130 ms, it fires at about 167 ms.
    queue_->at(*lastPicture_ + pictureInterval, weakCall(weak_from_this(), &Capture::catchUp));
}

void Capture::catchUp() {
    queue_->assertCurrent();
    // Cleared first, so that testTick or send can arm another catch-up if it is still too early.
    catchUpArmed_ = false;
    if (std::exchange(testOwed_, false)) {
        if (testTimer_ && testCounter_) testTick(testCounter_);
        return;
    }
    // A refusal now leaves it owed, for the next sample.
    if (owed_ && canSend && canSend()) send(std::move(owed_));
}

void Capture::didOutputSampleBuffer(const sc::SampleBuffer& sample, sc::OutputType type) {
    queue_->assertCurrent();
    // Nothing below this line sees a sample without an image.
    if (type != sc::OutputType::screen || !sample.isValid() || !sample.imageBuffer()) return;
    if (!canSend || !canSend()) {
        // The screen may not change again for a long time, and then only idle samples follow: keep
        // a reference to the newest refused picture (no copy, no work) so that it still goes out.
        if (!isIncomplete(sample)) owed_ = sample.imageBuffer();
        return;
    }
    // An incomplete sample only gives the owed picture its chance; its own image is not used. A
    // complete one supersedes the owed picture.
    std::shared_ptr<platform::media::PixelBuffer> image = isIncomplete(sample) ? std::move(owed_) : sample.imageBuffer();
    // Has to come before send, which may store the new image in owed_ again.
    owed_.reset();
    send(std::move(image));
}

void Capture::send(std::shared_ptr<platform::media::PixelBuffer> image) {
    queue_->assertCurrent();
    if (!image || image->pixelFormat() != sc::pixelFormat32BGRA) return;
    // Checked before the costly encoding. Of several early images only the newest survives, as
    // each replaces the one before.
    if (!pictureDue()) {
        owed_ = std::move(image);
        return armCatchUp();
    }
    // The base address is read only between lock and unlock. If the lock fails, the picture is
    // dropped and not kept as owed.
    if (!image->lockBaseAddress(platform::media::PixelBuffer::LockFlags::readOnly)) return;
    auto picture = context_.encode(image->baseAddress(), image->width(), image->height(), image->bytesPerRow(), 0.6);
    image->unlockBaseAddress(platform::media::PixelBuffer::LockFlags::readOnly);
    if (picture && onFrame) {
        lastPicture_ = queue_->now();
        onFrame(std::move(*picture));
    }
}

void Capture::didStopWithError(sc::Stream& stopped, const platform::Error& error) {
    // The pointer serves only for comparison in streamStopped and is never dereferenced there, so
    // it need not keep the stream alive.
    queue_->async(weakCall(weak_from_this(), &Capture::streamStopped, &stopped, error.localizedDescription));
}

void Capture::streamStopped(const sc::Stream* stopped, const std::string& description) {
    queue_->assertCurrent();
    // A notice from a stream that was already replaced or stopped says nothing about the current one.
    if (stream_.get() != stopped) return;
    // The stream has ended by itself, so it is let go without a call to stopCapture.
    stream_ = nullptr;
    owed_.reset();
    mainQueue_->async(weakCall(weak_from_this(), [description](Capture& self) {
        if (self.onStop) self.onStop(description);
    }));
}

std::optional<std::vector<std::uint8_t>> Capture::testFrame(std::int64_t n) {
    namespace g = platform::graphics;
    using Color = g::BitmapContext::Color;
    auto canvas = g::BitmapContext::create(testWidth, testHeight, g::BitmapContext::Format::rgbSkipLast);
    // testTick takes none as no picture and waits for the next tick.
    if (!canvas) return std::nullopt;
    canvas->setFillColor(Color::rgb(0.1, 0.45, 0.3, 1));
    canvas->fillRect({0, 0, testWidth, testHeight});
    // (n × 8) mod 1120 without overflowing n × 8, and never negative.
    const auto steps = testDiscTravel / testDiscStep;
    // n = 1 gives 8, n = 139 gives 1112 and n = 140 gives 0 again. The added steps turn a negative
    // remainder positive: n = -1 also gives 1112.
    const auto x = double((n % steps + steps) % steps * testDiscStep);
    canvas->setFillColor(Color::rgb(1, 0.85, 0.1, 1));
    // 280 centres the disc vertically: (720 - 160) / 2.
    canvas->fillEllipse({x, 280, 160, 160});
    canvas->setStrokeColor(Color::rgb(1, 1, 1, 1));
    canvas->strokeRect({0, 0, testWidth, testHeight}, 12);
    return g::encodeJPEG(canvas->data(), canvas->width(), canvas->height(), canvas->bytesPerRow(), 0.6);
}
