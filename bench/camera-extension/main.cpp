// Relay latency (sink enqueue → a watcher has the frame) and the extension's CPU, relaying at
// 30 frames a second and showing the placeholder. Runs the real extension and the test feeder
// in a private runtime folder.   camera-extension-bench [--seconds N]
#include "CameraClient.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;
using namespace std::chrono_literals;
namespace media = platform::media;

namespace {

// Starts a program by its full path, args[0], with this process's environment. The result is -1 on
// failure, which end ignores. The argv pointers refer to the strings in args, which live until the
// call returns.
pid_t spawn(std::vector<std::string> args, bool quiet) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void end(pid_t pid) {
    // kill treats 0 and -1 as groups of processes, so a failed spawn must not get that far. The
    // wait below collects the child, and the caller goes on only once it has exited.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// User + system CPU seconds of a process so far.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The program name stands in parentheses and may itself hold spaces or brackets, so the fields
    // are counted from the last closing one. Eleven are skipped from there, which leaves user and
    // system time next.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state … cmajflt
    unsigned long long user = 0, system = 0;
    fields >> user >> system;
    // The kernel counts in clock ticks; at 100 ticks a second, 250 ticks are 2.5 seconds.
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Window {
    double cpuPercent = 0;
    long frames = 0;
    std::vector<double> latencies;  // fed frames only, milliseconds
};

// Measures one period: counts every frame that arrives, takes latencies from the stamped ones and
// sets the extension's CPU time against the wall time. The wall time is measured because the last
// wait can run up to a second past the length.
Window watch(camera_client::Watcher& watcher, pid_t extension, std::chrono::seconds length, ino_t placeholder) {
    Window w;
    // Frames that waited in the queue while nobody read it would count their waiting.
    while (watcher.next(0ms)) {
    }
    const double cpuStart = cpuSeconds(extension);
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < length) {
        auto sample = watcher.next(1s);
        if (!sample) continue;
        // Taken before the image is locked and read, so that work does not count as latency.
        const auto arrived = media::systemHostClock()->nanoseconds();
        ++w.frames;
        auto& image = *sample->imageBuffer();
        // Placeholder frames are known by the inode of their memory. They count towards the frame
        // rate but carry no stamp to time.
        if (image.memory()->inode() == placeholder) continue;
        if (!image.lockBaseAddress(media::PixelBuffer::LockFlags::readOnly)) continue;
        std::uint64_t enqueued = 0;
        std::memcpy(&enqueued, image.baseAddress(), sizeof enqueued);
        image.unlockBaseAddress(media::PixelBuffer::LockFlags::readOnly);
        // Zero means no stamp, and a stamp later than the arrival would wrap round in the unsigned
        // subtraction. Stamps are in nanoseconds: 5,000,000 against an arrival at 8,500,000 gives
        // 3.5 ms.
        if (enqueued && enqueued <= arrived) w.latencies.push_back(static_cast<double>(arrived - enqueued) / 1e6);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    w.cpuPercent = (cpuSeconds(extension) - cpuStart) / wall * 100.0;
    return w;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // Rounds to the nearest rank. Of 300 values, p 0.99 gives 0.99 * 299 + 0.5 = 296.51, so index
    // 296; p 1.0 gives the last, 299.
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
    long seconds = 10;
    // Text that is not a number parses as 0 and is raised to 1 second; other argument forms keep
    // the default of 10.
    if (argc == 3 && std::strcmp(argv[1], "--seconds") == 0) seconds = std::max(1L, std::strtol(argv[2], nullptr, 10));

    char folder[] = "/tmp/quillory-camera-bench.XXXXXX";
    if (!mkdtemp(folder)) return 1;
    // Set before the first spawn, since the children inherit the environment as it is at that
    // moment.
    setenv("XDG_RUNTIME_DIR", folder, 1);

    const pid_t extension = spawn({EXTENSION_PATH}, false);
    auto hardware = platform::camio::makeHardware();
    auto camera = camera_client::waitForCamera(*hardware, 5s);
    if (!camera) {
        std::fprintf(stderr, "camera-extension-bench: the extension did not start\n");
        end(extension);
        return 1;
    }
    int status = 0;
    {
        camera_client::Watcher watcher(hardware, *camera);
        if (watcher.start() != 0) return 1;
        auto first = watcher.next(2s);
        // The feeder is not running yet, so the first frame is the placeholder and its inode
        // identifies later ones. It stays 0 if no frame comes within two seconds.
        const ino_t placeholder = first ? first->imageBuffer()->memory()->inode() : 0;

        std::this_thread::sleep_for(1s);
        const Window idle = watch(watcher, extension, std::chrono::seconds(seconds), placeholder);

        const pid_t feeder = spawn({FEEDER_PATH, "--stamp", "--fps", "30"}, true);
        std::this_thread::sleep_for(1s);
        const Window relay = watch(watcher, extension, std::chrono::seconds(seconds), placeholder);
        end(feeder);

        std::printf("camera extension, %ld s per window\n", seconds);
        std::printf("placeholder: %.1f frames/s, extension CPU %.2f %% of one core (target <= 1 %%)\n",
                    idle.frames / static_cast<double>(seconds), idle.cpuPercent);
        std::printf("relaying:    %.1f frames/s (%zu fed), extension CPU %.2f %% of one core (target <= 2 %%)\n",
                    relay.frames / static_cast<double>(seconds), relay.latencies.size(), relay.cpuPercent);
        std::printf("relay latency, sink enqueue -> watcher: median %.2f ms (target <= 6), p99 %.2f ms (target <= 10), "
                    "max %.2f ms\n",
                    percentile(relay.latencies, 0.5), percentile(relay.latencies, 0.99), percentile(relay.latencies, 1.0));
        // Without a single timed frame the latency figures would all print as 0, so the exit
        // status tells that run apart.
        if (relay.latencies.empty()) status = 2;
        if (getenv("BENCH_DETAIL"))
            for (std::size_t i = 0; i < relay.latencies.size(); ++i)
                if (relay.latencies[i] > 5) std::printf("  slow frame %zu: %.2f ms\n", i, relay.latencies[i]);
    }
    end(extension);
    std::filesystem::remove_all(folder);
    return status;
}
