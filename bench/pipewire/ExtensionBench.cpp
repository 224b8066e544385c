// The real extension on PipeWire: latency from a frame entering the sink (the feeder stamps its
// enqueue time into the first 8 bytes) to its arrival in GStreamer's pipewiresrc, and the
// extension's CPU with one PipeWire consumer at 30 frames a second, relaying and on the placeholder;
// for comparison, the same relay watched only by the camera viewer (no PipeWire consumer).
#include "Support.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using platform::ChildProcess;
using quillory::test::Consumer;

namespace {

struct Window {
    explicit Window(ChildProcess& process) : cpu(process.cpuSeconds()) {}
    double seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); }
    double percent(ChildProcess& process) const { return (process.cpuSeconds() - cpu) / seconds() * 100.0; }
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    double cpu;
};

}  // namespace

int main() {
    constexpr std::size_t frames = 600;
    ChildProcess extension({EXTENSION_PATH});
    const auto names = quillory::test::videoSourceNames("Quillory Camera", 10s);
    if (std::find(names.begin(), names.end(), "Quillory Camera") == names.end()) {
        std::fprintf(stderr, "the extension's camera is not on PipeWire\n");
        return 1;
    }
    Window idle(extension);
    std::this_thread::sleep_for(3s);
    const double idlePercent = idle.percent(extension);

    double placeholderPercent = 0, placeholderRate = 0, relayPercent = 0, relayRate = 0;
    std::vector<double> latencies;
    std::optional<ChildProcess> feeder;
    {
        Consumer consumer;
        if (!consumer.next(10s)) {
            std::fprintf(stderr, "no frame reached pipewiresrc\n");
            return 1;
        }
        for (int i = 0; i < 30; ++i) consumer.next(2s, false);
        Window placeholder(extension);
        int count = 0;
        for (; count < 300 && consumer.next(2s, false); ++count) {}
        placeholderPercent = placeholder.percent(extension);
        placeholderRate = count / placeholder.seconds();

        feeder.emplace(std::vector<std::string>{FEEDER_PATH, "--stamp"});
        if (!feeder->waitForLine("started", 10s)) return 1;
        // A second of frames, pulled as they come (frames left waiting in appsink would look late).
        for (int i = 0; i < 30; ++i) consumer.next(2s, false);
        Window relaying(extension);
        while (latencies.size() < frames) {
            const auto frame = consumer.next(2s, false);
            if (!frame) break;
            std::uint64_t stamp = 0;
            std::memcpy(&stamp, frame->pixels.data(), sizeof stamp);
            // The placeholder's first bytes read as a time far in the future: not a fed frame.
            if (stamp == 0 || stamp > frame->arrivalTicks) continue;
            latencies.push_back(double(frame->arrivalTicks - stamp) / 1e6);
        }
        relayPercent = relaying.percent(extension);
        relayRate = double(latencies.size()) / relaying.seconds();
    }
    // The same relay with the camera viewer as the only consumer, and no PipeWire consumer.
    ChildProcess viewer({"sh", "-c", std::string("exec ") + VIEWER_PATH + " >/dev/null"});
    std::this_thread::sleep_for(2s);
    Window viewed(extension);
    std::this_thread::sleep_for(10s);
    const double viewerPercent = viewed.percent(extension);
    if (latencies.empty()) return 1;

    std::sort(latencies.begin(), latencies.end());
    const auto quantile = [&](double q) { return latencies[std::size_t(q * double(latencies.size() - 1))]; };
    std::printf("relaying, %zu fed frames at %.1f a second\n", latencies.size(), relayRate);
    std::printf("  latency sink enqueue -> pipewiresrc: median %.2f ms, p90 %.2f ms, p99 %.2f ms, max %.2f ms"
                " (target: median <= 8 ms)\n",
                quantile(0.5), quantile(0.9), quantile(0.99), latencies.back());
    std::printf("  extension CPU, one PipeWire consumer: %.2f %% of one core (target: <= 3 %%)\n", relayPercent);
    std::printf("  extension CPU, the camera viewer as the only consumer: %.2f %% of one core\n", viewerPercent);
    std::printf("placeholder at %.1f a second: extension CPU, one PipeWire consumer: %.2f %% of one core\n",
                placeholderRate, placeholderPercent);
    std::printf("no consumer: extension CPU %.2f %% of one core\n", idlePercent);
    return 0;
}
