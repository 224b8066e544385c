// A small program that publishes the camera node and feeds it synthetic frames at 30 a second, so
// the tests and the benchmark can look at the node from real PipeWire clients.
//   quillory-pipewire-publisher [--stride BYTES] [--offset BYTES] [--unsealed] [--unchanging] [--held]
// Its memfds are sealed against shrinking, as the pixel buffers' are, unless --unsealed.
// --unchanging sends one constant picture marked as such, as the placeholder is (frame number and
// time are then not written). --held hands frames over with a keep-alive, as the extension does:
// a buffer is written again only once the node has let go of it.
// Prints "state <name>" on every change of the node's state and, when stopped (SIGTERM/SIGINT),
// "sent delivered=N busy=N idle=N unsupported=N" and how long a delivered frame's send() took
// ("send-us median=M p99=P").
// Each frame: left half (B,G,R) 30 90 E0, right half C0 40 10, swapped in the bottom half; row 0
// starts with the frame number and the host time at sending (two little-endian 64-bit values).
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Timer.h"
#include "platform/pipewire/CameraNode.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using platform::pipewire::CameraNode;

namespace {

// The size and rate the camera is published at.
constexpr std::uint32_t width = 1280;
constexpr std::uint32_t height = 720;
constexpr std::uint32_t framesPerSecond = 30;

struct Buffer {
    int fd = -1;
    std::uint8_t* pixels = nullptr;
    std::size_t length = 0;
    std::weak_ptr<const void> lease;  // alive while the node still holds the frame
};

const char* stateName(CameraNode::State state) {
    switch (state) {
    case CameraNode::State::waiting: return "waiting";
    case CameraNode::State::published: return "published";
    case CameraNode::State::streaming: return "streaming";
    }
    return "?";
}

Buffer makeBuffer(std::uint32_t stride, std::uint64_t offset, bool sealed) {
    Buffer buffer;
    buffer.length = offset + std::size_t(stride) * height;
    buffer.fd = memfd_create("quillory-test-frame", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (buffer.fd < 0 || ftruncate(buffer.fd, off_t(buffer.length)) != 0) return {};
    if (sealed && fcntl(buffer.fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0) return {};
    void* mapped = mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, buffer.fd, 0);
    if (mapped == MAP_FAILED) return {};
    buffer.pixels = static_cast<std::uint8_t*>(mapped);
    const std::array<std::uint8_t, 4> left{0x30, 0x90, 0xE0, 0xFF}, right{0xC0, 0x40, 0x10, 0xFF};
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = buffer.pixels + offset + std::size_t(y) * stride;
        const bool bottom = y >= height / 2;
        for (std::uint32_t x = 0; x < width; ++x) {
            const bool leftHalf = x < width / 2;
            std::memcpy(row + x * 4, (leftHalf != bottom ? left : right).data(), 4);
        }
    }
    return buffer;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint32_t stride = width * 4;
    std::uint64_t offset = 0;
    bool sealed = true;
    bool unchanging = false;
    bool held = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--stride" && i + 1 < argc) stride = std::uint32_t(std::stoul(argv[++i]));
        else if (option == "--offset" && i + 1 < argc) offset = std::stoull(argv[++i]);
        else if (option == "--unsealed") sealed = false;
        else if (option == "--unchanging") unchanging = true;
        else if (option == "--held") held = true;
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::vector<Buffer> pool;
    for (int i = 0; i < 3; ++i) {
        pool.push_back(makeBuffer(stride, offset, sealed));
        if (!pool.back().pixels) {
            std::perror("memfd");
            return 1;
        }
    }

    CameraNode node({width, height, framesPerSecond});
    node.setOnState([](CameraNode::State state) {
        std::printf("state %s\n", stateName(state));
        std::fflush(stdout);
    });
    node.start();

    std::array<std::atomic<std::uint64_t>, 5> counts{};
    std::uint64_t stillHeld = 0;
    std::uint64_t frameNumber = 0;
    std::vector<std::uint64_t> sendNanos;  // on the publisher queue only
    auto queue = platform::dispatch::makeSerialQueue("quillory.test.publisher", platform::dispatch::Priority::userInteractive);
    auto timer = platform::dispatch::TimerSource::make(queue);
    timer->schedule(std::chrono::nanoseconds(1'000'000'000 / framesPerSecond));
    timer->setHandler([&] {
        Buffer& buffer = pool[unchanging ? 0 : frameNumber % pool.size()];
        const std::uint64_t now = platform::dispatch::hostTicks();
        if (!buffer.lease.expired()) {
            ++stillHeld;
            return;
        }
        if (!unchanging) {
            std::memcpy(buffer.pixels + offset, &frameNumber, 8);
            std::memcpy(buffer.pixels + offset + 8, &now, 8);
        }
        CameraNode::Frame frame{buffer.fd, offset, width, height, stride, now, unchanging, {}};
        if (held) {
            frame.keepAlive = std::make_shared<int>(0);
            buffer.lease = frame.keepAlive;
        }
        const auto result = node.send(frame);
        frame.keepAlive.reset();
        if (result == CameraNode::SendResult::delivered) sendNanos.push_back(platform::dispatch::hostTicks() - now);
        ++counts[std::size_t(result)];
        ++frameNumber;
    });
    timer->resume();

    int signal = 0;
    sigwait(&stopSignals, &signal);
    timer->cancel();
    queue->sync([] {});
    std::printf("sent delivered=%llu queued=%llu busy=%llu idle=%llu unsupported=%llu held=%llu\n",
                (unsigned long long)counts[std::size_t(CameraNode::SendResult::delivered)].load(),
                (unsigned long long)counts[std::size_t(CameraNode::SendResult::queued)].load(),
                (unsigned long long)counts[std::size_t(CameraNode::SendResult::busy)].load(),
                (unsigned long long)counts[std::size_t(CameraNode::SendResult::noConsumer)].load(),
                (unsigned long long)counts[std::size_t(CameraNode::SendResult::unsupported)].load(),
                (unsigned long long)stillHeld);
    std::sort(sendNanos.begin(), sendNanos.end());
    const auto at = [&](double q) { return sendNanos.empty() ? 0.0 : double(sendNanos[std::size_t(q * double(sendNanos.size() - 1))]) / 1000.0; };
    std::printf("send-us median=%.0f p99=%.0f\n", at(0.5), at(0.99));
    std::fflush(stdout);
    return 0;
}
