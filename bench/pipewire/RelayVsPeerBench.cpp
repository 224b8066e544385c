// The extension's CPU relaying 1280 × 720 BGRA at 30 frames a second to one PipeWire consumer, and
// on its placeholder, beside GStreamer's own `videotestsrc ! pipewiresink` of the same pictures to
// the same consumer: median (min–max) of interleaved rounds, each process pinned to its own core.
//   bench_pipewire_relay_vs_peer [--rounds N] [--seconds N] [--extension PATH]
// --extension adds another build of the extension (an earlier one, say) to every round.
#include "Support.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using platform::ChildProcess;

namespace {

constexpr const char* peerName = "quillory-bench-peer";
constexpr const char* caps = "video/x-raw,format=BGRA,width=1280,height=720,framerate=30/1";

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Each process on a core of its own, from the last core down (others share the first ones).
std::vector<std::string> pinned(int core, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"taskset", "-c", std::to_string(core)});
    return argv;
}

ChildProcess::Options quiet() {
    ChildProcess::Options options;
    options.discardStderr = true;
    return options;
}

std::unique_ptr<ChildProcess> consumer(int core, const std::string& target) {
    return std::make_unique<ChildProcess>(pinned(core, {"sh", "-c",
                                                        "exec gst-launch-1.0 -q pipewiresrc target-object=" + target +
                                                            " ! video/x-raw,format=BGRA ! fakesink >/dev/null"}),
                                          quiet());
}

// CPU time of all of a process's threads, to the nanosecond (the scheduler's own account; the
// clock ticks of /proc/PID/stat are too coarse for a process that uses 1 % of a core).
double cpuSeconds(pid_t pid) {
    double total = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream in(task.path() / "schedstat");
        unsigned long long nanos = 0;
        if (in >> nanos) total += double(nanos) / 1e9;
    }
    return total;
}

// Context switches of all of a process's threads so far: each is a wake-up it paid for.
double switches(pid_t pid) {
    double total = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream in(task.path() / "status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::strtod(line.c_str() + line.find(':') + 1, nullptr);
    }
    return total;
}

struct Sample {
    double percent = 0;
    double switchesPerSecond = 0;
};

Sample over(ChildProcess& process, std::chrono::seconds length) {
    const double cpu = cpuSeconds(process.pid()), switched = switches(process.pid());
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(length);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {(cpuSeconds(process.pid()) - cpu) / wall * 100.0, (switches(process.pid()) - switched) / wall};
}

std::string medianText(std::vector<double> values, const char* format) {
    if (values.empty()) return "none";
    std::sort(values.begin(), values.end());
    char line[96];
    std::snprintf(line, sizeof line, format, values[values.size() / 2], values.front(), values.back());
    return line;
}

struct Figures {
    std::vector<double> percents, switchesPerSecond;
    void push_back(const Sample& sample) {
        percents.push_back(sample.percent);
        switchesPerSecond.push_back(sample.switchesPerSecond);
    }
    std::string text() const {
        return medianText(percents, "%.2f (%.2f–%.2f) %%") + ", " +
               medianText(switchesPerSecond, "%.0f (%.0f–%.0f) context switches a second");
    }
};

}  // namespace

int main(int argc, char** argv) {
    int rounds = 3;
    long seconds = 10;
    std::string other;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1L, std::strtol(argv[i + 1], nullptr, 10));
        if (std::strcmp(argv[i], "--extension") == 0) other = argv[i + 1];
    }
    const std::chrono::seconds window(seconds);
    const int cores = int(std::max(4L, sysconf(_SC_NPROCESSORS_ONLN)));
    const int source = cores - 1, feederCore = cores - 2, consumerCore = cores - 3;
    const std::string loadBefore = loadAverage();

    // Relaying, then on the placeholder, of one build of the extension.
    const auto measure = [&](const std::string& path, Figures& relay, Figures& placeholder) {
        ChildProcess extension(pinned(source, {path}));
        const auto names = quillory::test::videoSourceNames("Quillory Camera", 10s);
        if (std::find(names.begin(), names.end(), "Quillory Camera") == names.end()) return false;
        auto reader = consumer(consumerCore, "quillory-camera");
        std::optional<ChildProcess> feeder;
        feeder.emplace(pinned(feederCore, {FEEDER_PATH, "--fps", "30"}));
        if (!feeder->waitForLine("started", 10s)) return false;
        std::this_thread::sleep_for(2s);
        relay.push_back(over(extension, window));
        feeder.reset();
        std::this_thread::sleep_for(2s);
        placeholder.push_back(over(extension, window));
        return true;
    };
    Figures relay, placeholder, otherRelay, otherPlaceholder, peer;
    for (int round = 0; round < rounds; ++round) {
        if (!measure(EXTENSION_PATH, relay, placeholder) ||
            (!other.empty() && !measure(other, otherRelay, otherPlaceholder))) {
            std::fprintf(stderr, "the extension's camera is not on PipeWire\n");
            return 1;
        }
        {
            ChildProcess source_(pinned(source,
                                        {"gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "!", caps, "!",
                                         "pipewiresink", "mode=provide",
                                         std::string("stream-properties=props,media.class=Video/Source,node.name=") +
                                             peerName}),
                                 quiet());
            std::this_thread::sleep_for(2s);
            auto reader = consumer(consumerCore, peerName);
            std::this_thread::sleep_for(3s);
            peer.push_back(over(source_, window));
        }
    }
    std::printf(
        "PipeWire camera at 1280 x 720 BGRA, 30 frames a second, one consumer (pipewiresrc ! fakesink); "
        "CPU %% of one core, median (min–max) of %d interleaved rounds of %ld s, pinned\n",
        rounds, seconds);
    std::printf("  extension relaying the application's frames:        %s\n", relay.text().c_str());
    std::printf("  extension on its placeholder:                        %s\n", placeholder.text().c_str());
    if (!other.empty()) {
        std::printf("  %s relaying:  %s\n", other.c_str(), otherRelay.text().c_str());
        std::printf("  %s on its placeholder:  %s\n", other.c_str(), otherPlaceholder.text().c_str());
    }
    std::printf("  GStreamer videotestsrc ! pipewiresink (the peer):    %s\n", peer.text().c_str());
    std::printf("  load average before %s, after %s\n", loadBefore.c_str(), loadAverage().c_str());
    return 0;
}
