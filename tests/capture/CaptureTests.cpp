/*
 * Drives Capture through a fake screen capture service and two hand-run queues, so that each hop
 * between queues and each timer tick happens when a test asks for it. Starting a source lists the
 * content, builds a filter and a configuration, and runs a stream; samples then pass through
 * canSend and a minimum interval before they leave as JPEG bytes through onFrame. Stopping,
 * replacing a stream or a stream ending by itself must leave no stale stream, owed picture or
 * timer behind. Tests that look at pacing or refusal call didOutputSampleBuffer directly, while
 * others go through the stream and the queues.
 */
#include "Capture.h"
#include "platform/dispatch/testing/ManualQueue.h"
#include "platform/graphics/Graphics.h"
#include "platform/screencapture/testing/FakeService.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace std::chrono_literals;
namespace sc = platform::screencapture;
using platform::dispatch::testing::ManualQueue;
using sc::testing::FakeService;
using sc::testing::solidImage;

namespace {

const std::string ownID = "com.norvash.pellux.mac";
// One fifteenth of a second, rounded up to 66,666,667 ns. Rounding down would make fifteen
// intervals shorter than a second, and sixteen pictures could then fall within one.
constexpr auto interval = std::chrono::nanoseconds((1'000'000'000 + 14) / 15);

// Unlike an application name, the bundle identifier is used as given, so a test can pass ownID to
// make a window count as the application's own.
sc::Window window(std::uint32_t id, double width, double height, std::optional<std::string> bundle) {
    sc::Window w;
    w.windowID = id;
    w.frame = {10, 10, width, height};
    w.isOnScreen = true;
    if (bundle) w.owningApplication = sc::RunningApplication{*bundle, "App " + *bundle, 100};
    return w;
}

// Members are initialised in the order of their declaration, and capture is built from main,
// service and captureQueue, so it has to stay below them.
struct CaptureWithFakeService : ::testing::Test {
    std::shared_ptr<ManualQueue> main = std::make_shared<ManualQueue>("main");
    std::shared_ptr<ManualQueue> captureQueue = std::make_shared<ManualQueue>("quillory.mac.capture");
    std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
    std::shared_ptr<Capture> capture = Capture::make(main, service, ownID, captureQueue);
    std::vector<std::vector<std::uint8_t>> frames;
    // Counts how often Capture asks whether a picture may go out, which reveals how far a sample
    // got even when no frame follows.
    int canSendCalls = 0;
    bool sendable = true;

    CaptureWithFakeService() {
        sc::ShareableContent content;
        content.displays = {{1, 1512, 982, {0, 0, 1512, 982}}, {2, 1920, 1080, {1512, 0, 1920, 1080}}};
        // Two windows belong to this application (11 and 13), one to another (10), and one has no
        // owner (12).
        content.windows = {window(10, 1001, 701, "org.example.editor"), window(11, 400, 300, ownID),
                           window(12, 640, 480, std::nullopt), window(13, 500, 500, ownID)};
        service->setContent(content);
        // These callbacks belong to this Capture object. A test that replaces capture with a new
        // one gets neither of them and has to set its own if it needs pictures.
        capture->onFrame = [this](std::vector<std::uint8_t> bytes) { frames.push_back(std::move(bytes)); };
        capture->canSend = [this] {
            ++canSendCalls;
            return sendable;
        };
    }

    void drain() {
        // Work on one queue can post to the other, so both are run until a round does nothing on
        // either. The sum makes both calls happen in each round; with || the main queue would be
        // skipped whenever the capture queue had work.
        while (captureQueue->runUntilIdle() + main->runUntilIdle() > 0) {
        }
    }

    // Starts a source, runs both queues until idle and returns the error, or none on success.
    platform::OptionalError start(Source::Kind kind) {
        // The outer optional says whether the completion ran, the inner one whether it carried an
        // error. The completion writes to this local variable, so it has to run within drain(),
        // before the function returns.
        std::optional<platform::OptionalError> result;
        capture->start(kind, [&](platform::OptionalError error) { result = std::move(error); });
        drain();
        EXPECT_TRUE(result.has_value()) << "start did not complete";
        // A start that never completed also returns no error, but the expectation above has by
        // then marked the test as failed.
        return result.value_or(std::nullopt);
    }

    std::shared_ptr<sc::Stream> currentStream() { return capture->stream(); }
};

// The horizontal centre of the yellow disc in row 360 of a decoded picture, or -1.
int discCentre(const platform::graphics::DecodedImage& image) {
    int first = -1, last = -1;
    for (int x = 0; x < image.width; ++x) {
        // Pixels lie row by row with four bytes each, in the order blue, green, red, alpha, so
        // p[2] is red.
        const auto* p = &image.bgra[(std::size_t(360) * image.width + x) * 4];
        // Yellow means strong red and green with little blue. The limits are loose because JPEG
        // shifts colours, yet they still leave out the white frame, whose blue is high, and the
        // dark green ground, whose red is low.
        if (p[2] > 200 && p[1] > 170 && p[0] < 100) {
            if (first < 0) first = x;
            last = x;
        }
    }
    return first < 0 ? -1 : (first + last) / 2;
}

}  // namespace

// Sizes wider than 1280 shrink in proportion, smaller ones are never enlarged, and both sides end
// up even and at least 2. For 1512 by 982 the height becomes 982 * 1280 / 1512 = 831.3 and then
// 830; 3 by 5 becomes 2 by 4.
TEST(CaptureOutputSize, FollowsTheScalingRule) {
    struct Case {
        double width, height;
        Capture::Size expected;
    };
    const Case cases[] = {
        {1512, 982, {1280, 830}}, {1920, 1080, {1280, 720}}, {2560, 1440, {1280, 720}}, {5120, 2880, {1280, 720}},
        {1440, 900, {1280, 800}}, {1280, 800, {1280, 800}},  {1001, 701, {1000, 700}},  {320, 200, {320, 200}},
        {1, 1, {2, 2}},           {0, 0, {2, 2}},            {3, 5, {2, 4}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Capture::outputSize(c.width, c.height), c.expected) << c.width << " x " << c.height;
}

// The filter names the display and lists this application's windows as exceptions. The ownerless
// window 12 stays visible, because the own identifier is known here.
TEST_F(CaptureWithFakeService, DisplayCaptureLeavesOutOnlyThisApplicationsWindows) {
    EXPECT_EQ(start(Source::Kind::display(1)), std::nullopt);
    const auto requests = service->contentRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].excludeDesktopWindows);
    // Windows that are off screen are asked for too, unlike when sources are listed, so own
    // windows that are hidden at the start can be excluded as well.
    EXPECT_FALSE(requests[0].onScreenWindowsOnly);

    auto stream = service->lastStream();
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->filter.display);
    EXPECT_EQ(stream->filter.display->displayID, 1u);
    ASSERT_EQ(stream->filter.excludedWindows.size(), 2u);
    EXPECT_EQ(stream->filter.excludedWindows[0].windowID, 11u);
    EXPECT_EQ(stream->filter.excludedWindows[1].windowID, 13u);
    const auto& config = stream->configuration;
    EXPECT_EQ(config.width, 1280);
    EXPECT_EQ(config.height, 830);
    // The service is asked for the same pace of 1/15 s that Capture also enforces itself on the
    // samples it receives.
    EXPECT_EQ(config.minimumFrameInterval, sc::Time::make(1, 15));
    EXPECT_EQ(config.pixelFormat, sc::pixelFormat32BGRA);
    EXPECT_EQ(config.queueDepth, 3);
    EXPECT_TRUE(config.showsCursor);
    EXPECT_EQ(stream->outputCount(), 1u);
    EXPECT_TRUE(stream->isRunning());
    EXPECT_EQ(currentStream(), stream);
}

// A missing own identifier equals the missing identifier of window 12, so that window is excluded,
// while 11 and 13 now count as foreign.
TEST_F(CaptureWithFakeService, WithoutABundleIdentifierOwnerlessWindowsCountAsOwn) {
    capture = Capture::make(main, service, std::nullopt, captureQueue);
    EXPECT_EQ(start(Source::Kind::display(2)), std::nullopt);
    const auto& excluded = service->lastStream()->filter.excludedWindows;
    ASSERT_EQ(excluded.size(), 1u);
    EXPECT_EQ(excluded[0].windowID, 12u);
}

// The filter holds a window and no display. 1001 by 701 needs no shrinking and just loses one
// pixel on each side to become even.
TEST_F(CaptureWithFakeService, WindowCaptureShowsThatWindowAloneAtItsScaledSize) {
    EXPECT_EQ(start(Source::Kind::window(10)), std::nullopt);
    auto stream = service->lastStream();
    ASSERT_TRUE(stream->filter.window);
    EXPECT_FALSE(stream->filter.display);
    EXPECT_EQ(stream->filter.window->windowID, 10u);
    EXPECT_EQ(stream->configuration.width, 1000);
    EXPECT_EQ(stream->configuration.height, 700);
}

// No window or display is known in advance for these sources, so the filter carries the choice
// itself and the size comes from the listed entry: 800 by 600 stays as it is, 1920 by 1080 becomes
// 1280 by 720.
TEST_F(CaptureWithFakeService, ASharesTheDesktopDecidesAsksItForThatChoiceAtItsKnownSize) {
    using Case = sc::DesktopChoice::Case;
    sc::ShareableContent content;
    content.desktopChoices = {{Case::lastGrant, "Last", "800 \u00d7 600", 800, 600},
                              {Case::askTheDesktop, "Select", std::nullopt, 1920, 1080}};
    service->setContent(content);
    struct Expected {
        Source::Kind kind;
        Case choice;
        int width, height;
    };
    for (const auto& e : {Expected{Source::Kind::lastGrant(), Case::lastGrant, 800, 600},
                          Expected{Source::Kind::askTheDesktop(), Case::askTheDesktop, 1280, 720}}) {
        EXPECT_EQ(start(e.kind), std::nullopt);
        auto stream = service->lastStream();
        ASSERT_TRUE(stream->filter.desktopChoice);
        EXPECT_EQ(stream->filter.desktopChoice->kind, e.choice);
        EXPECT_FALSE(stream->filter.window);
        EXPECT_FALSE(stream->filter.display);
        EXPECT_EQ(stream->configuration.width, e.width);
        EXPECT_EQ(stream->configuration.height, e.height);
    }
    // Nothing of the kind listed: the source is gone, as a closed window is.
    content.desktopChoices.pop_back();
    // The lastGrant entry is still listed, so the failure below shows that the lookup goes by kind
    // and does not settle for another choice.
    service->setContent(content);
    EXPECT_EQ(start(Source::Kind::askTheDesktop()), Capture::CaptureError::gone().error());
}

// Whatever step fails, the caller gets an error and no current stream remains, so a later start
// begins from idle.
TEST_F(CaptureWithFakeService, FailuresReachTheCallerAndLeaveItIdle) {
    const platform::Error serviceError{"SCStreamErrorDomain", -3801, "The user declined."};
    const auto gone = Capture::CaptureError::gone().error();
    EXPECT_EQ(gone.localizedDescription, "That window or screen is no longer there. Pick it again.");
    struct Case {
        const char* name;
        Source::Kind kind;
        // Prepares the fake for the failure. It reads the service member when it runs, not when
        // the table is built, so it acts on the fresh service of its own round.
        std::function<void()> arrange;
        platform::Error expected;
        // Tells the steps apart: a failed listing or lookup ends before a stream is made, while a
        // failure to add the output or to start happens with one stream already created.
        std::size_t streamsMade;
    };
    const Case cases[] = {
        {"closed window", Source::Kind::window(99), [] {}, gone, 0},
        {"missing display", Source::Kind::display(7), [] {}, gone, 0},
        {"listing", Source::Kind::display(1), [&] { service->setContentError(serviceError); }, serviceError, 0},
        {"add output", Source::Kind::display(1), [&] { service->nextAddOutputError = serviceError; }, serviceError, 1},
        {"start", Source::Kind::window(10), [&] { service->nextStartError = serviceError; }, serviceError, 1},
    };
    for (const auto& c : cases) {
        // A new service and a new Capture for each case keep the stream count and any pending
        // error from carrying over.
        service = std::make_shared<FakeService>();
        service->setContent({{{1, 1512, 982, {}}}, {window(10, 800, 600, "a")}});
        capture = Capture::make(main, service, ownID, captureQueue);
        c.arrange();
        EXPECT_EQ(start(c.kind), c.expected) << c.name;
        EXPECT_EQ(service->streams().size(), c.streamsMade) << c.name;
        EXPECT_EQ(currentStream(), nullptr) << c.name;
    }
}

// The test pattern and a stream exclude each other, and a second stream replaces the first instead
// of running beside it.
TEST_F(CaptureWithFakeService, StartEndsWhatRanBefore) {
    capture->startTestPattern();
    drain();
    EXPECT_TRUE(capture->testPatternRunning());
    EXPECT_EQ(start(Source::Kind::window(10)), std::nullopt);
    EXPECT_FALSE(capture->testPatternRunning());
    auto first = service->lastStream();
    EXPECT_EQ(start(Source::Kind::display(1)), std::nullopt);
    // The old stream is asked to stop exactly once.
    EXPECT_EQ(first->stopRequests(), 1);
    EXPECT_FALSE(first->isRunning());
    EXPECT_EQ(currentStream(), service->lastStream());
    // Without this, the comparison above would also hold if the first stream had been kept and no
    // second one made.
    EXPECT_NE(first, service->lastStream());
}

// The completion takes no error, so a refusal by the service goes unreported and the stream is
// forgotten all the same.
TEST_F(CaptureWithFakeService, StopEndsTheStreamAndIgnoresItsErrorAndWithNothingRunningJustCompletes) {
    bool stopped = false;
    capture->stop([&] { stopped = true; });
    drain();
    EXPECT_TRUE(stopped);

    ASSERT_EQ(start(Source::Kind::display(1)), std::nullopt);
    auto stream = service->lastStream();
    stream->stopError = platform::Error{"x", 1, "refused"};
    // The flag is still true from the first stop and would hide a completion that never comes.
    stopped = false;
    capture->stop([&] { stopped = true; });
    drain();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(stream->stopRequests(), 1);
    EXPECT_EQ(currentStream(), nullptr);
}

// A missing status counts as complete, whether the attachment list is absent, empty or has an
// entry without a status. Any status other than complete yields no picture.
TEST_F(CaptureWithFakeService, OnlyCompleteSamplesOrSamplesWithoutStatusBecomePictures) {
    ASSERT_EQ(start(Source::Kind::display(1)), std::nullopt);
    auto stream = service->lastStream();
    const auto image = solidImage(64, 48, 200, 100, 50);
    const auto plain = sc::makeSample(image, std::nullopt);
    using List = std::vector<sc::Attachments>;
    // Builds a sample that shares the image and timing of plain and differs in its attachments,
    // its validity or the lack of an image, which makeSample is not used for here.
    auto variant = [&](std::shared_ptr<const List> attachments, bool valid = true,
                       bool withImage = true) {
        return std::make_shared<const sc::SampleBuffer>(withImage ? plain->imageBuffer() : nullptr, true,
                                                        withImage ? plain->formatDescription() : nullptr,
                                                        plain->timing(), std::move(attachments), valid);
    };
    const auto complete = std::make_shared<const List>(1, sc::Attachments{sc::FrameStatus::complete});
    const auto invalid = variant(complete, false);
    const auto noImage = variant(complete, true, false);
    struct Case {
        const char* name;
        std::shared_ptr<const sc::SampleBuffer> sample;
        sc::OutputType type;
        // Shows the order of the checks: output type, validity and image come before canSend is
        // asked, whereas an idle or blank sample still asks, since an earlier refused picture may
        // be waiting to go out.
        bool asksCanSend;
        bool sent;
    };
    const Case cases[] = {
        {"complete", sc::makeSample(image, sc::FrameStatus::complete), sc::OutputType::screen, true, true},
        {"no status", sc::makeSample(image, std::nullopt), sc::OutputType::screen, true, true},
        {"empty list", variant(std::make_shared<const List>()), sc::OutputType::screen, true, true},
        {"frame info without status", variant(std::make_shared<const List>(1)), sc::OutputType::screen, true, true},
        {"idle", sc::makeSample(image, sc::FrameStatus::idle), sc::OutputType::screen, true, false},
        {"blank", sc::makeSample(image, sc::FrameStatus::blank), sc::OutputType::screen, true, false},
        {"suspended", sc::makeSample(image, sc::FrameStatus::suspended), sc::OutputType::screen, true, false},
        {"started", sc::makeSample(image, sc::FrameStatus::started), sc::OutputType::screen, true, false},
        {"stopped", sc::makeSample(image, sc::FrameStatus::stopped), sc::OutputType::screen, true, false},
        {"invalid", invalid, sc::OutputType::screen, false, false},
        {"no image", noImage, sc::OutputType::screen, false, false},
        {"audio", sc::makeSample(image, std::nullopt), sc::OutputType::audio, false, false},
    };
    for (const auto& c : cases) {
        // Samples at the service's pace, each after the minimum interval.
        captureQueue->advance(interval);
        // Cleared for each case, so the counts below belong to one sample alone.
        frames.clear();
        canSendCalls = 0;
        capture->didOutputSampleBuffer(*c.sample, c.type);
        EXPECT_EQ(canSendCalls, c.asksCanSend ? 1 : 0) << c.name;
        EXPECT_EQ(frames.size(), c.sent ? 1u : 0u) << c.name;
    }

    // Delivered through the stream on the capture queue, the picture is the image as JPEG.
    captureQueue->advance(interval);
    frames.clear();
    // Takes the whole path this time, from the stream over the capture queue to onFrame, where the
    // loop above called the output method directly.
    stream->deliver(sc::makeSample(image, sc::FrameStatus::complete));
    drain();
    ASSERT_EQ(frames.size(), 1u);
    auto decoded = platform::graphics::decodeJPEG(frames[0]);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 64);
    EXPECT_EQ(decoded->height, 48);
    // JPEG is lossy, so the colours are compared with some tolerance.
    EXPECT_NEAR(decoded->bgra[0], 200, 6);
    EXPECT_NEAR(decoded->bgra[1], 100, 6);
    EXPECT_NEAR(decoded->bgra[2], 50, 6);
}

// An unset canSend counts as a refusal, so nothing goes out before someone has said that it may.
TEST_F(CaptureWithFakeService, NoPictureIsMadeWhileTheLinkCannotTakeOneOrWithoutAnAnswer) {
    ASSERT_EQ(start(Source::Kind::display(1)), std::nullopt);
    sendable = false;
    capture->didOutputSampleBuffer(*sc::makeSample(solidImage(8, 8, 1, 2, 3), std::nullopt),
                                   sc::OutputType::screen);
    // The refusal comes from one question per sample, not from repeated asking.
    EXPECT_EQ(canSendCalls, 1);
    capture->canSend = nullptr;
    capture->didOutputSampleBuffer(*sc::makeSample(solidImage(8, 8, 1, 2, 3), std::nullopt),
                                   sc::OutputType::screen);
    EXPECT_TRUE(frames.empty());
}

// A service sends idle samples while nothing changes on the screen. If a refused picture were
// simply dropped, the viewer would keep seeing the old content until the next change, so the
// newest refused picture is kept and goes out with a later sample.
TEST_F(CaptureWithFakeService, AChangeRefusedByTheLinkStillGoesOutWhenTheScreenThenStaysStill) {
    ASSERT_EQ(start(Source::Kind::display(1)), std::nullopt);
    auto deliver = [&](const sc::ImageBuffer& image, sc::FrameStatus status) {
        capture->didOutputSampleBuffer(*sc::makeSample(image, status), sc::OutputType::screen);
    };
    // The blue channel tells the pictures apart: 0 for before, 255 for changed, and 9 for the
    // image inside the idle sample further down.
    const auto before = solidImage(16, 16, 0, 0, 255), changed = solidImage(16, 16, 255, 0, 0);
    sendable = false;
    deliver(before, sc::FrameStatus::complete);
    deliver(changed, sc::FrameStatus::complete);
    deliver(changed, sc::FrameStatus::idle);
    EXPECT_TRUE(frames.empty());
    sendable = true;
    // Idle samples without a picture of their own, as a service may send them.
    const auto idle = sc::makeSample(solidImage(16, 16, 9, 9, 9), sc::FrameStatus::idle);
    capture->didOutputSampleBuffer(*idle, sc::OutputType::screen);
    ASSERT_EQ(frames.size(), 1u) << "the newest refused picture, once";
    // 255 proves that the kept picture went out, neither the older refused one (0) nor the idle
    // sample's own image (9).
    EXPECT_NEAR(platform::graphics::decodeJPEG(frames[0])->bgra[0], 255, 6);
    capture->didOutputSampleBuffer(*idle, sc::OutputType::screen);
    // Sending settles the debt, so a second idle sample adds nothing.
    EXPECT_EQ(frames.size(), 1u);

    // Nothing is owed after a stop.
    sendable = false;
    // Refused again, so that a picture is owed at the moment of the stop.
    deliver(changed, sc::FrameStatus::complete);
    capture->stop(nullptr);
    drain();
    sendable = true;
    capture->didOutputSampleBuffer(*idle, sc::OutputType::screen);
    EXPECT_EQ(frames.size(), 1u);
}

// Whatever pace the service keeps (a catch-up after a late picture, a tolerance for early ones, a
// burst), the link gets no two pictures closer than 1/15 s, and the newest picture still goes out.
TEST_F(CaptureWithFakeService, PicturesKeepTheMinimumIntervalAndTheNewestStillGoesOut) {
    using ms = std::chrono::milliseconds;
    struct Case {
        const char* what;
        std::vector<ms> arrivals;  // when the service delivers a new picture, from the first
    };
    const Case cases[] = {
        {"a late picture, then the next on its deadline", {ms(0), ms(120), ms(133), ms(200), ms(213), ms(267)}},
        {"pictures at 0.9 of the interval",
         {ms(0), ms(60), ms(120), ms(180), ms(240), ms(300), ms(360), ms(420), ms(480), ms(540), ms(600), ms(660),
          ms(720), ms(780), ms(840), ms(900), ms(960), ms(1020)}},
        {"a burst", {ms(0), ms(1), ms(2), ms(3), ms(4), ms(5)}},
    };
    ASSERT_EQ(start(Source::Kind::display(1)), std::nullopt);
    // Times are read from the capture queue's own clock, which moves by advance(), so the gaps
    // checked below are exact and do not depend on how fast the test runs.
    std::vector<platform::dispatch::TimePoint> sentAt;
    capture->onFrame = [&](std::vector<std::uint8_t> bytes) {
        sentAt.push_back(captureQueue->now());
        frames.push_back(std::move(bytes));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Puts the last picture of the previous case far enough back that the first one here does
        // not have to wait for it.
        captureQueue->advance(1s);
        sentAt.clear();
        frames.clear();
        const auto begin = captureQueue->now();
        for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
            // Arrival times count from begin, so the clock moves by what is left until the next
            // one: from 120 to 133 ms it advances 13 ms.
            captureQueue->advance(begin + c.arrivals[i] - captureQueue->now());
            // Each picture gets its own shade of blue, so the last one can be recognised after
            // decoding. With at most 18 pictures the value reaches 190 and fits in a byte.
            const auto shade = static_cast<std::uint8_t>(20 + 10 * i);
            capture->didOutputSampleBuffer(*sc::makeSample(solidImage(16, 16, shade, 0, 0), sc::FrameStatus::complete),
                                           sc::OutputType::screen);
        }
        // No further sample arrives now, so a picture still held back by the interval has to go
        // out by a timer.
        captureQueue->advance(1s);
        ASSERT_FALSE(sentAt.empty());
        for (std::size_t i = 1; i < sentAt.size(); ++i) EXPECT_GE(sentAt[i] - sentAt[i - 1], interval) << i;
        for (std::size_t i = 0; i < sentAt.size(); ++i) {
            // Counts the pictures in the second that starts with picture i. Fifteen intervals last
            // 1,000,000,005 ns, so a sixteenth picture already falls outside.
            const auto inASecond =
                std::count_if(sentAt.begin() + i, sentAt.end(), [&](auto t) { return t - sentAt[i] < 1s; });
            EXPECT_LE(inASecond, 15);
        }
        // In the burst this is 20 + 10 * 5 = 70: of the pictures that arrived while waiting, the
        // last one wins and not the first.
        const auto newest = static_cast<int>(20 + 10 * (c.arrivals.size() - 1));
        EXPECT_NEAR(platform::graphics::decodeJPEG(frames.back())->bgra[0], newest, 6);
    }
}

// Clearing the stream first means that onStop, which may start something new, finds Capture
// already idle.
TEST_F(CaptureWithFakeService, StopNoticeClearsTheStreamBeforeOnStopRunsOnTheMainQueue) {
    ASSERT_EQ(start(Source::Kind::window(10)), std::nullopt);
    auto stream = service->lastStream();
    std::vector<std::optional<std::string>> notices;
    bool streamWasNone = false;
    capture->onStop = [&](std::optional<std::string> message) {
        // Recorded inside the callback, because a check after it has returned could not tell which
        // came first.
        streamWasNone = currentStream() == nullptr;
        notices.push_back(std::move(message));
    };
    stream->stopByItself({"x11", 3, "The shared window was closed."});
    // Runs one queue alone instead of drain(), to see the state between the two steps: the stream
    // is already cleared, the notice not yet given.
    captureQueue->runUntilIdle();
    EXPECT_EQ(currentStream(), nullptr);
    EXPECT_TRUE(notices.empty()) << "onStop runs on the main queue, not on the capture queue";
    main->runUntilIdle();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], "The shared window was closed.");
    EXPECT_TRUE(streamWasNone);

    // A stream that was already replaced says nothing about the current one.
    ASSERT_EQ(start(Source::Kind::window(10)), std::nullopt);
    auto old = service->lastStream();
    ASSERT_EQ(start(Source::Kind::display(1)), std::nullopt);
    // This stream was replaced by the display capture, so its late notice must neither call onStop
    // nor clear the new stream.
    old->stopByItself({"x11", 3, "late"});
    drain();
    EXPECT_EQ(notices.size(), 1u);
    EXPECT_EQ(currentStream(), service->lastStream());
}

// The left edge of the disc is at 8 * (n mod 140): picture 139 has it at 1112, picture 140 is back
// at 0. The disc is 160 pixels wide, so at 1120 it would touch the right edge of the 1280 columns.
TEST(CaptureTestFrame, DiscMovesEightPixelsAPictureAndWrapsEvery140) {
    struct Case {
        std::int64_t n;
        int x;
    };
    const Case cases[] = {{1, 8}, {139, 1112}, {140, 0}, {0, 0}, {141, 8}};
    for (const auto& c : cases) {
        auto jpeg = Capture::testFrame(c.n);
        ASSERT_TRUE(jpeg) << c.n;
        auto image = platform::graphics::decodeJPEG(*jpeg);
        ASSERT_TRUE(image) << c.n;
        ASSERT_EQ(image->width, 1280);
        ASSERT_EQ(image->height, 720);
        // x is the left edge, so the centre lies half a width, 80 pixels, further right.
        EXPECT_NEAR(discCentre(*image), c.x + 80, 3) << "picture " << c.n;
        auto pixel = [&](int x, int y) { return &image->bgra[(std::size_t(y) * 1280 + x) * 4]; };
        // The disc spans rows 280 to 440 (symmetric, so the flip of the origin leaves it there).
        EXPECT_GT(pixel(c.x + 80, 284)[2], 200) << c.n;
        // Rows 274 and 446 lie six rows above and below the disc, where the low red value of the
        // ground has to show.
        EXPECT_LT(pixel(c.x + 80, 274)[2], 60) << c.n;
        EXPECT_LT(pixel(c.x + 80, 446)[2], 60) << c.n;
        // White frame of 6 pixels inside the edge; dark green inside it.
        for (auto [x, y] : {std::pair{2, 100}, {1277, 100}, {640, 2}, {640, 717}}) {
            EXPECT_GT(pixel(x, y)[0], 220) << c.n << " frame at " << x << "," << y;
            EXPECT_GT(pixel(x, y)[1], 220);
        }
        const auto* green = pixel(c.x < 600 ? 1000 : 300, 100);
        EXPECT_NEAR(green[2], 26, 8);
        EXPECT_NEAR(green[1], 115, 8);
        EXPECT_NEAR(green[0], 77, 8);
    }
}

// The picture number counts pictures sent, not ticks, so the disc does not jump ahead after a
// pause in sending.
TEST_F(CaptureWithFakeService, TestPatternAdvancesOnlyWhenAPictureCanBeSent) {
    sendable = false;
    capture->startTestPattern();
    drain();
    // The first tick at once, then fifteen a second (the last a few nanoseconds past it).
    captureQueue->advance(1s + 1us);
    EXPECT_TRUE(frames.empty());
    // One tick at the start and fifteen more. The fifteenth comes 5 ns after the full second,
    // because the interval is rounded up, which is why the clock was moved a microsecond further.
    EXPECT_EQ(canSendCalls, 16);

    sendable = true;
    captureQueue->advance(interval);
    ASSERT_EQ(frames.size(), 1u);
    captureQueue->advance(interval);
    ASSERT_EQ(frames.size(), 2u);
    // After sixteen refused ticks the first picture sent is still number 1, with the disc at 8,
    // and the next is number 2, at 16.
    EXPECT_NEAR(discCentre(*platform::graphics::decodeJPEG(frames[0])), 8 + 80, 3);
    EXPECT_NEAR(discCentre(*platform::graphics::decodeJPEG(frames[1])), 16 + 80, 3);

    capture->canSend = nullptr;
    captureQueue->advance(1s);
    // Without an answer the timer keeps running but makes no pictures, as with samples from a
    // stream.
    EXPECT_EQ(frames.size(), 2u);

    // Stopping ends the timer; a new test pattern starts its count afresh.
    capture->canSend = [] { return true; };
    capture->stop(nullptr);
    drain();
    captureQueue->advance(1s);
    EXPECT_EQ(frames.size(), 2u);
    frames.clear();
    capture->startTestPattern();
    drain();
    ASSERT_EQ(frames.size(), 1u);
    // The disc is at 8 again; a count carried over would have put picture 3 at 24.
    EXPECT_NEAR(discCentre(*platform::graphics::decodeJPEG(frames[0])), 8 + 80, 3);
}

// The pending timer must not keep the Capture alive, nor use it after it is gone.
TEST(CaptureLifetime, CallbacksDoNothingOnceTheCaptureIsGone) {
    auto main = std::make_shared<ManualQueue>("main");
    auto queue = std::make_shared<ManualQueue>("quillory.mac.capture");
    auto service = std::make_shared<FakeService>();
    int frames = 0;
    auto capture = Capture::make(main, service, ownID, queue);
    capture->canSend = [] { return true; };
    capture->onFrame = [&](std::vector<std::uint8_t>) { ++frames; };
    capture->startTestPattern();
    // The first picture comes from the capture queue alone, without the main queue being run.
    queue->runUntilIdle();
    EXPECT_EQ(frames, 1);
    // Releases the one reference held here. If the timer held another, pictures would go on
    // arriving during the second that follows.
    capture.reset();
    queue->advance(1s);
    EXPECT_EQ(frames, 1);
}
