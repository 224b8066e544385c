// quillory-camera-feeder (tests only): feeds the sink of "Quillory Camera" the way the
// application's sink writer does, with frames of one colour.
//   quillory-camera-feeder [--fps N] [--frames N] [--size WxH] [--stamp] [--hold] [--idle]
// Prints "started", then "inode <n>" for each memory it uses. --stamp writes each frame's enqueue
// time (host nanoseconds) into its first 8 bytes. --hold keeps the sink started after the last
// frame, until killed. --idle only runs, touching no camera, until killed (the application while
// its camera is off). Exit 3: the sink refused this process.
#include "CameraClient.h"

#include "platform/media/PixelBufferPool.h"

#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

namespace media = platform::media;

namespace {
volatile std::sig_atomic_t stopping = 0;
}

int main(int argc, char** argv) {
    double fps = 30;
    long frames = -1;
    int width = 1280, height = 720;
    bool stamp = false;
    bool hold = false;
    bool idle = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--fps" && i + 1 < argc) fps = std::strtod(argv[++i], nullptr);
        else if (arg == "--frames" && i + 1 < argc) frames = std::strtol(argv[++i], nullptr, 10);
        else if (arg == "--size" && i + 1 < argc) std::sscanf(argv[++i], "%dx%d", &width, &height);
        else if (arg == "--stamp") stamp = true;
        else if (arg == "--hold") hold = true;
        else if (arg == "--idle") idle = true;
        else return 64;
    }
    std::signal(SIGTERM, [](int) { stopping = 1; });
    std::signal(SIGINT, [](int) { stopping = 1; });
    while (idle && !stopping) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (idle) return 0;

    auto hardware = platform::camio::makeHardware();
    auto camera = camera_client::waitForCamera(*hardware, std::chrono::seconds(5));
    if (!camera || camera->streams.size() < 2) {
        std::fprintf(stderr, "feeder: no camera\n");
        return 1;
    }
    const auto sink = camera->streams[1];
    std::shared_ptr<media::SimpleQueue> queue;
    if (hardware->copyBufferQueue(sink, [] {}, queue) != 0 || !queue) return 2;
    if (auto status = hardware->startStream(camera->device, sink)) {
        std::printf("refused %d\n", status);
        return 3;
    }
    std::printf("started\n");
    std::fflush(stdout);

    auto pool = media::PixelBufferPool::create({width, height, media::PixelBuffer::formatType32BGRA});
    const media::PixelBufferPool::AuxAttributes aux{5};
    std::set<ino_t> seen;
    const auto clock = media::systemHostClock();
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / fps));
    auto next = std::chrono::steady_clock::now();
    for (long n = 0; !stopping && (frames < 0 || n < frames); ++n) {
        std::this_thread::sleep_until(next);
        next += period;
        auto buffer = pool->createPixelBuffer(aux).buffer;
        if (!buffer || queue->count() >= queue->capacity()) continue;  // dropped, as the sink writer does
        buffer->lockBaseAddress(media::PixelBuffer::LockFlags::readWrite);
        std::uint8_t* pixels = buffer->baseAddress();
        if (seen.insert(buffer->memory()->inode()).second) {
            for (std::size_t i = 0; i < buffer->dataSize(); i += 4) {
                pixels[i] = 0x40, pixels[i + 1] = 0x80, pixels[i + 2] = 0xC0, pixels[i + 3] = 0xFF;
            }
            std::printf("inode %lu\n", static_cast<unsigned long>(buffer->memory()->inode()));
            std::fflush(stdout);
        }
        const std::uint64_t now = clock->nanoseconds();
        if (stamp) std::memcpy(pixels, &now, sizeof now);
        buffer->unlockBaseAddress(media::PixelBuffer::LockFlags::readWrite);
        auto sample = media::SampleBuffer::createReadyWithImageBuffer(
            buffer, media::VideoFormatDescription::createForImageBuffer(*buffer),
            {media::Time::invalid(), clock->time(), media::Time::invalid()});
        if (sample) queue->enqueue(sample);
    }
    std::printf("done\n");
    std::fflush(stdout);
    while (hold && !stopping) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    hardware->stopStream(camera->device, sink);
    return 0;
}
