// The camera node's cost: latency from handing a frame to the node to its arrival in a PipeWire
// consumer (GStreamer's pipewiresrc), and the publishing process's CPU with one consumer at 30
// frames a second, for changing frames (relayed: each one copied) and for one unchanging picture
// (the placeholder: copied once per PipeWire buffer), and with no consumer. Frames are handed over
// with a keep-alive (copied on PipeWire's data thread), as the extension does; one more run copies on
// the sender's thread to time the copy itself.
// Needs a PipeWire daemon and session manager (scripts/bench.sh runs it in the test sandbox).
#include "Support.h"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using platform::ChildProcess;
using quillory::test::Consumer;

namespace {

struct Figures {
    std::vector<double> latencies;  // ms, sorted
    double rate = 0;
    double cpuPercent = 0;
    double idleCpuPercent = 0;
    std::string sendCost;
    std::string summary;
};

double cpuPercent(ChildProcess& process, std::chrono::steady_clock::time_point since, double cpuSince) {
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    return (process.cpuSeconds() - cpuSince) / wall * 100.0;
}

bool measure(bool unchanging, bool held, Figures& figures) {
    constexpr int frames = 600;
    std::vector<std::string> command{quillory::test::publisherPath()};
    if (unchanging) command.push_back("--unchanging");
    if (held) command.push_back("--held");
    ChildProcess publisher(command);
    if (!publisher.waitForLine("state published", 10s)) {
        std::fprintf(stderr, "the node was not published (is a PipeWire daemon running?)\n");
        return false;
    }
    auto start = std::chrono::steady_clock::now();
    double cpu = publisher.cpuSeconds();
    std::this_thread::sleep_for(3s);
    figures.idleCpuPercent = cpuPercent(publisher, start, cpu);
    {
        Consumer consumer;
        if (!consumer.next(10s)) {
            std::fprintf(stderr, "no frame reached pipewiresrc\n");
            return false;
        }
        for (int i = 0; i < 30; ++i) consumer.next(2s, false);
        start = std::chrono::steady_clock::now();
        cpu = publisher.cpuSeconds();
        int received = 0;
        for (; received < frames; ++received) {
            const auto frame = consumer.next(2s, false);
            if (!frame) break;
            if (!unchanging) figures.latencies.push_back(double(frame->arrivalTicks - frame->sentTicks()) / 1e6);
        }
        figures.cpuPercent = cpuPercent(publisher, start, cpu);
        figures.rate = received / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    publisher.stop();
    while (auto line = publisher.readLine(2s)) {
        if (line->rfind("sent ", 0) == 0) figures.summary = *line;
        if (line->rfind("send-us ", 0) == 0) figures.sendCost = *line;
    }
    std::sort(figures.latencies.begin(), figures.latencies.end());
    return true;
}

}  // namespace

int main() {
    Figures changing, unchanging, copied;
    if (!measure(false, true, changing) || !measure(true, true, unchanging) || !measure(false, false, copied) ||
        changing.latencies.empty())
        return 1;
    const auto quantile = [&](double q) { return changing.latencies[std::size_t(q * double(changing.latencies.size() - 1))]; };
    std::printf("changing frames (relayed), %zu measured at %.1f a second\n", changing.latencies.size(), changing.rate);
    std::printf("  latency send -> pipewiresrc: median %.2f ms, p99 %.2f ms, max %.2f ms (target: median <= 8 ms)\n",
                quantile(0.5), quantile(0.99), changing.latencies.back());
    std::printf("  publisher CPU, one consumer: %.2f %% of one core (target: <= 3 %%)\n", changing.cpuPercent);
    std::printf("  %s\n", changing.summary.c_str());
    std::printf("unchanging picture (placeholder), at %.1f a second\n", unchanging.rate);
    std::printf("  publisher CPU, one consumer: %.2f %% of one core\n", unchanging.cpuPercent);
    std::printf("changing frames copied on the sender's thread: send() incl. the copy: %s; CPU %.2f %%\n",
                copied.sendCost.c_str(), copied.cpuPercent);
    std::printf("no consumer: publisher CPU %.2f %% of one core\n", changing.idleCpuPercent);
    return 0;
}
