// The GStreamer capture backend with videotestsrc cameras that the real device monitor discovers.
#include "platform/avcapture/linux/GstCaptureSystem.h"
#include "platform/avcapture/testing/FakeCapture.h"
#include "platform/avcapture/testing/TestCameras.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>

using namespace platform::avcapture;
using platform::avcapture::testing::TestCamera;
using platform::avcapture::testing::setTestCameras;
using namespace std::chrono_literals;

namespace {

// What a session or a watch reported, waited for from the test's thread.
template <typename T>
struct Reports {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<T> seen;
    void add(T value) {
        std::lock_guard lock(mutex);
        seen.push_back(std::move(value));
        changed.notify_all();
    }
    bool waitFor(const std::function<bool(const std::vector<T>&)>& done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return done(seen); });
    }
};

struct Recorder : SampleBufferDelegate {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<SampleBufferRef> frames;
    int count = 0;
    std::chrono::milliseconds busy{0};

    void captureOutput(CaptureVideoDataOutput&, const SampleBufferRef& sample) override {
        std::this_thread::sleep_for(busy);
        std::lock_guard lock(mutex);
        if (frames.size() < 2) frames.push_back(sample);
        ++count;
        changed.notify_all();
    }
    // Generous: a loaded machine may take seconds to start a pipeline.
    bool waitFor(int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return count >= n; });
    }
    int seen() {
        std::lock_guard lock(mutex);
        return count;
    }
};

class GstCapture : public ::testing::Test {
protected:
    // The provider of test cameras registers before the monitor looks for providers.
    std::shared_ptr<CaptureSystem> system = (setTestCameras({}), makeGstCaptureSystem());
    std::shared_ptr<platform::dispatch::Queue> queue =
        platform::dispatch::makeSerialQueue("test.camera", platform::dispatch::Priority::userInteractive);
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();

    void TearDown() override { setTestCameras({}); }

    CaptureDeviceRef device(const std::string& id) {
        for (auto& d : system->discoverVideoDevices())
            if (d->uniqueID() == id) return d;
        return nullptr;
    }

    std::shared_ptr<Reports<CaptureSession::RuntimeError>> errors =
        std::make_shared<Reports<CaptureSession::RuntimeError>>();

    // A configured session on the camera `id`, or none when it refuses the camera.
    std::shared_ptr<CaptureSession> sessionFor(const std::string& id, SessionPreset preset) {
        auto session = system->makeSession();
        session->setRuntimeErrorHandler([errors = errors](CaptureSession::RuntimeError e) { errors->add(e); });
        auto made = system->makeDeviceInput(device(id));
        EXPECT_TRUE(std::holds_alternative<CaptureInputRef>(made));
        auto input = std::get<CaptureInputRef>(made);
        session->beginConfiguration();
        session->setSessionPreset(preset);
        bool ok = session->canAddInput(input);
        if (ok) session->addInput(input);
        auto output = std::make_shared<CaptureVideoDataOutput>();
        output->setVideoSettings(CaptureVideoDataOutput::pixelFormat32BGRA);
        output->setAlwaysDiscardsLateVideoFrames(true);
        output->setSampleBufferDelegate(recorder, queue);
        EXPECT_TRUE(session->canAddOutput(output));
        session->addOutput(output);
        session->commitConfiguration();
        return ok ? session : nullptr;
    }
};

}  // namespace

TEST_F(GstCapture, DiscoversCamerasInOrderUntilTheyVanish) {
    setTestCameras({{"Desk Camera", "test:desk"}, {"Studio Camera", "test:studio"}});
    std::vector<std::pair<std::string, std::string>> found;
    for (auto& d : system->discoverVideoDevices())
        if (d->uniqueID().rfind("test:", 0) == 0) found.emplace_back(d->localizedName(), d->uniqueID());
    EXPECT_EQ(found, (std::vector<std::pair<std::string, std::string>>{{"Desk Camera", "test:desk"},
                                                                      {"Studio Camera", "test:studio"}}));
    auto answers = std::make_shared<Reports<bool>>();
    system->requestAccessForVideo([answers](bool granted) { answers->add(granted); });
    ASSERT_TRUE(answers->waitFor([](const auto& seen) { return !seen.empty(); }));
    EXPECT_EQ(answers->seen, std::vector<bool>{true});

    auto desk = device("test:desk");
    auto made = system->makeDeviceInput(desk);
    ASSERT_TRUE(std::holds_alternative<CaptureInputRef>(made));
    setTestCameras({{"Studio Camera", "test:studio"}});
    EXPECT_EQ(device("test:desk"), nullptr);
    EXPECT_FALSE(system->makeSession()->canAddInput(std::get<CaptureInputRef>(made))) << "a vanished camera";
}

TEST_F(GstCapture, InputForSomethingThatIsNoCameraFailsReadably) {
    auto made = system->makeDeviceInput(std::make_shared<platform::avcapture::testing::FakeDevice>("Elsewhere", "x"));
    ASSERT_TRUE(std::holds_alternative<platform::Error>(made));
    EXPECT_FALSE(std::get<platform::Error>(made).localizedDescription.empty());
}

// A camera held elsewhere is accepted (finding out takes seconds) and reported when it does not
// start; one that stops after its first frames (unplugged) is reported once, while running.
TEST_F(GstCapture, ReportsACameraThatCannotStartOrStopsWhileRunning) {
    using Error = CaptureSession::RuntimeError;
    TestCamera held{"Busy Camera", "test:busy"};
    held.held = true;
    TestCamera unplugged{"Loose Camera", "test:loose"};
    unplugged.stopsAfterFrames = 10;
    const struct {
        TestCamera camera;
        Error error;
        bool framesFirst;
    } cases[] = {{held, Error::couldNotStart, false}, {unplugged, Error::deviceStopped, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.camera.name);
        errors = std::make_shared<Reports<Error>>();
        recorder = std::make_shared<Recorder>();
        setTestCameras({c.camera});
        auto session = sessionFor(c.camera.uniqueID, SessionPreset::preset1280x720);
        ASSERT_NE(session, nullptr);
        session->startRunning();
        ASSERT_TRUE(errors->waitFor([](const auto& seen) { return !seen.empty(); }));
        EXPECT_FALSE(session->isRunning());
        EXPECT_EQ(recorder->seen() > 0, c.framesFirst);
        session->stopRunning();
        std::lock_guard lock(errors->mutex);
        EXPECT_EQ(errors->seen, std::vector<Error>{c.error});
    }
}

// The watch reports the cameras at first and again whenever one comes or goes, on its queue;
// a watch that is gone hears nothing more.
TEST_F(GstCapture, AWatchFollowsCamerasThatComeAndGo) {
    using Names = std::vector<std::string>;
    auto reports = std::make_shared<Reports<Names>>();
    setTestCameras({{"Desk Camera", "test:desk"}});
    auto watch = system->watchVideoDevices(queue, [reports, queue = queue](std::vector<CaptureDeviceRef> devices) {
        queue->assertCurrent();
        Names names;
        for (const auto& d : devices)
            if (d->uniqueID().rfind("test:", 0) == 0) names.push_back(d->localizedName());
        reports->add(names);
    });
    auto lastIs = [&](Names wanted) {
        return reports->waitFor([&](const auto& seen) { return !seen.empty() && seen.back() == wanted; });
    };
    EXPECT_TRUE(lastIs({"Desk Camera"}));
    setTestCameras({{"Desk Camera", "test:desk"}, {"Studio Camera", "test:studio"}});
    EXPECT_TRUE(lastIs({"Desk Camera", "Studio Camera"}));
    setTestCameras({{"Studio Camera", "test:studio"}});
    EXPECT_TRUE(lastIs({"Studio Camera"}));
    // The session knows which cameras are there.
    auto made = system->makeDeviceInput(device("test:studio"));
    ASSERT_TRUE(std::holds_alternative<CaptureInputRef>(made));
    EXPECT_TRUE(system->makeSession()->canAddInput(std::get<CaptureInputRef>(made)));

    watch.reset();
    queue->sync([] {});
    std::size_t before;
    {
        std::lock_guard lock(reports->mutex);
        before = reports->seen.size();
    }
    setTestCameras({});
    // Another watch sees the change; the dropped one stays quiet.
    auto second = std::make_shared<Reports<Names>>();
    auto other = system->watchVideoDevices(queue, [second](std::vector<CaptureDeviceRef> devices) {
        second->add(Names(devices.size()));
    });
    EXPECT_TRUE(second->waitFor([](const auto& seen) { return !seen.empty(); }));
    queue->sync([] {});
    std::lock_guard lock(reports->mutex);
    EXPECT_EQ(reports->seen.size(), before);
}

// The preset picks 1280 × 720 when the camera offers it, else its largest size; MJPEG is decoded;
// every frame arrives as BGRA of that size, in the colour the camera shows.
TEST_F(GstCapture, DeliversBgraFramesOfThePresetSize) {
    struct Case {
        const char* what;
        TestCamera camera;
        SessionPreset preset;
        int width, height;
    } cases[] = {
        {"offers 720p", {"A", "test:a", {{640, 480}, {1280, 720}, {1920, 1080}}, false, "red"},
         SessionPreset::preset1280x720, 1280, 720},
        {"no 720p", {"B", "test:b", {{640, 480}, {1920, 1080}}, false, "red"}, SessionPreset::preset1280x720, 1920, 1080},
        {"high", {"C", "test:c", {{1280, 720}, {640, 480}, {1920, 1080}}, false, "red"}, SessionPreset::high, 1920, 1080},
        {"mjpeg", {"D", "test:d", {{1280, 720}}, true, "red"}, SessionPreset::preset1280x720, 1280, 720},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        recorder = std::make_shared<Recorder>();
        setTestCameras({c.camera});
        auto session = sessionFor(c.camera.uniqueID, c.preset);
        ASSERT_NE(session, nullptr);
        session->startRunning();
        EXPECT_TRUE(session->isRunning());
        ASSERT_TRUE(recorder->waitFor(2));
        session->stopRunning();
        EXPECT_FALSE(session->isRunning());
        const auto& image = recorder->frames[1]->imageBuffer();
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->width(), c.width);
        EXPECT_EQ(image->height(), c.height);
        ASSERT_TRUE(image->lockBaseAddress(platform::media::PixelBuffer::LockFlags::readOnly));
        const std::uint8_t* p = image->baseAddress() + image->bytesPerRow() * (c.height / 2) + c.width / 2 * 4;
        // The test camera's own JPEG encoder squeezes the colour range a little.
        const int tolerance = c.camera.mjpeg ? 40 : 12;
        EXPECT_NEAR(p[0], 0, tolerance);
        EXPECT_NEAR(p[1], 0, tolerance);
        EXPECT_NEAR(p[2], 255, tolerance);
        EXPECT_EQ(p[3], 255);
        image->unlockBaseAddress(platform::media::PixelBuffer::LockFlags::readOnly);
    }
}

// While the delegate is busy, newer frames are dropped rather than queued; after stopRunning no
// frame arrives any more.
TEST_F(GstCapture, DiscardsLateFramesAndStopsDelivering) {
    setTestCameras({{"A", "test:a"}});
    recorder->busy = 150ms;
    auto session = sessionFor("test:a", SessionPreset::preset1280x720);
    ASSERT_NE(session, nullptr);
    const auto started = std::chrono::steady_clock::now();
    session->startRunning();
    // At least a second of frames, and at least three delivered however slowly the pipeline starts.
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(recorder->waitFor(3));
    queue->sync([&] { session->stopRunning(); });
    const int atStop = recorder->seen();
    const auto ran = std::chrono::steady_clock::now() - started;
    EXPECT_LE(atStop, ran / recorder->busy + 2)
        << "30 frames a second came in; a busy delegate sees only the ones it has time for";
    std::this_thread::sleep_for(300ms);
    queue->sync([] {});
    EXPECT_EQ(recorder->seen(), atStop);
}
