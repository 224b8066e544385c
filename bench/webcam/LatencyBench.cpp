// Latency from a webcam frame's arrival on the camera queue to a watcher of "Quillory Camera":
// the pipeline composites 1920 × 1080 frames with ink, the sink carries them to a real extension
// process, whose output stream a watcher reads over the real transport, as the camera viewer does.
// Prints the median and the 99th percentile.
#include "ExtensionProcess.h"
#include "Pipeline.h"
#include "platform/avcapture/testing/FakeCapture.h"
#include "platform/dispatch/testing/ManualQueue.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

namespace av = platform::avcapture;
using namespace std::chrono_literals;

namespace {

// A solid camera frame whose blue says which of 64 frames it is.
av::SampleBufferRef cameraFrame(int tag) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::size_t(1920) * 1080 * 4);
    for (std::size_t i = 0; i < bytes->size(); i += 4) {
        (*bytes)[i] = std::uint8_t(tag * 4 + 2);
        (*bytes)[i + 1] = 90;
        (*bytes)[i + 2] = 30;
        (*bytes)[i + 3] = 255;
    }
    return av::SampleBuffer::createForCapturedImage(
        platform::media::PixelBuffer::wrapBorrowed(bytes, bytes->data(), 1920, 1080, 1920 * 4,
                                                   platform::media::pixelFormat32BGRA),
        platform::media::Time::make(0, 1'000'000'000));
}

}  // namespace

int main() {
    // A private runtime folder, so a camera of the user's own session is left alone.
    char folder[] = "/tmp/quillory-latency-XXXXXX";
    if (!mkdtemp(folder)) return 1;
    struct RemoveFolder {
        const char* path;
        ~RemoveFolder() { std::filesystem::remove_all(path); }
    } removeFolder{folder};
    setenv("XDG_RUNTIME_DIR", folder, 1);
    setenv("QUILLORY_SANDBOX", folder, 1);

    webcam_testing::RunningExtension extension;
    if (!extension.camera) {
        std::fprintf(stderr, "the extension published no camera\n");
        return 1;
    }
    camera_client::Watcher watcher(extension.hardware, *extension.camera);
    if (watcher.start() != 0) return 1;

    auto main = std::make_shared<platform::dispatch::testing::ManualQueue>("main");
    auto capture = std::make_shared<av::testing::FakeCaptureSystem>();
    auto pipeline = Pipeline::make(main, capture);
    std::vector<std::uint8_t> inkPixels(std::size_t(1280) * 720 * 4, 0);
    for (std::size_t y = 100; y < 620; ++y)
        for (std::size_t x = 100; x < 500; ++x) inkPixels[(y * 1280 + x) * 4 + 3] = inkPixels[(y * 1280 + x) * 4 + 1] = 200;
    auto ink = platform::compositing::Image::make(1280, 720, 1280 * 4, std::move(inkPixels));
    auto sink = SinkWriter::open(extension.hardware, platform::media::systemHostClock());
    if (!sink || pipeline->start(std::make_shared<av::testing::FakeDevice>("Bench Camera", "bench"), sink,
                                 [ink] { return ink; })) {
        std::fprintf(stderr, "the pipeline did not start\n");
        return 1;
    }
    pipeline->queue()->sync([] {});
    auto& session = *capture->sessions.at(0);

    constexpr int frames = 240;
    std::vector<av::SampleBufferRef> samples;
    for (int i = 0; i < 64; ++i) samples.push_back(cameraFrame(i));
    std::map<int, double> sentAt;  // tag → host seconds when it reached the camera queue
    std::mutex mutex;
    std::vector<double> latencies;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            auto sample = watcher.next(200ms);
            if (!sample) continue;
            const double now = platform::media::systemHostClock()->time().seconds();
            auto& image = *sample->imageBuffer();
            image.lockBaseAddress(platform::media::PixelBuffer::LockFlags::readOnly);
            const std::uint8_t* p = image.baseAddress() + image.bytesPerRow() * 360 + 1000 * 4;
            const bool fed = std::abs(p[1] - 90) <= 2 && std::abs(p[2] - 30) <= 2;  // scaling rounds a little
            const int tag = p[0] / 4;
            image.unlockBaseAddress(platform::media::PixelBuffer::LockFlags::readOnly);
            std::lock_guard lock(mutex);
            if (auto sent = sentAt.find(tag); fed && sent != sentAt.end()) {
                latencies.push_back((now - sent->second) * 1000);
                sentAt.erase(sent);
            }
        }
    });
    for (int i = 0; i < frames; ++i) {
        {
            std::lock_guard lock(mutex);
            sentAt[i % 64] = platform::media::systemHostClock()->time().seconds();
        }
        session.emit(samples[i % 64]);
        std::this_thread::sleep_for(std::chrono::microseconds(33333));
    }
    std::this_thread::sleep_for(300ms);
    done = true;
    reader.join();
    pipeline->stop();

    std::sort(latencies.begin(), latencies.end());
    if (latencies.empty()) {
        std::fprintf(stderr, "no frame reached the watcher\n");
        return 1;
    }
    auto at = [&](double q) { return latencies[std::min(latencies.size() - 1, std::size_t(q * latencies.size()))]; };
    std::printf("camera queue -> viewer latency, 1920x1080 webcam + ink, %zu of %d frames seen: median %.2f ms, p99 %.2f ms, max %.2f ms\n",
                latencies.size(), frames, at(0.5), at(0.99), latencies.back());
    return 0;
}
