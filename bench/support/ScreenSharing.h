#pragma once

// What the screen-capture benchmarks share: the app's capture sharing a source for a while, the CPU
// it and other processes used meanwhile, and the processes they start beside it.
#include "Capture.h"
#include "platform/dispatch/testing/ManualQueue.h"

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

inline const std::string ownID = "com.norvash.pellux.mac";
inline constexpr std::chrono::seconds sharingTime{5};

inline double seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }
inline double cpuOf(const rusage& u) { return seconds(u.ru_utime) + seconds(u.ru_stime); }
inline double ownCPU() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return cpuOf(u);
}
// Another process's CPU seconds, from /proc; 0 once it is gone.
inline double processCPU(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), {});
    if (stat.empty()) return 0;
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; fields >> field && i <= 15; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / double(sysconf(_SC_CLK_TCK));
}

// Looked up in PATH; 0 when it cannot be started.
inline pid_t spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    return posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : 0;
}
// SIGTERM, then reaped; the CPU it used in `usage` when asked.
inline void stopProcess(pid_t pid, rusage* usage = nullptr) {
    kill(pid, SIGTERM);
    int status = 0;
    rusage ignored;
    wait4(pid, &status, 0, usage ? usage : &ignored);
}

// The first display `service` offers, asked for on `main`.
inline std::optional<std::uint32_t> firstDisplay(
    const std::shared_ptr<platform::screencapture::Service>& service,
    const std::shared_ptr<platform::dispatch::testing::ManualQueue>& main) {
    std::optional<platform::screencapture::ShareableContent> content;
    service->getShareableContent(true, true, [&](platform::screencapture::ShareableContent c, platform::OptionalError) {
        main->async([&, c] { content = c; });
    });
    main->runUntil([&] { return content.has_value(); }, std::chrono::seconds(10));
    if (!content || content->displays.empty()) return std::nullopt;
    return content->displays.front().displayID;
}

struct SharingUsage {
    double percent = 0;        // of one core, this process
    double othersPercent = 0;  // `others` together (an X server; or a compositor and a portal backend)
    double pictures = 0;       // a second
};

// The app's capture sharing `kind` for sharingTime, after a second to settle, sending every picture
// it makes. Zeros, and a line saying why, when it does not start.
inline SharingUsage share(const std::shared_ptr<platform::screencapture::Service>& service, Source::Kind kind,
                          const std::shared_ptr<platform::dispatch::testing::ManualQueue>& main,
                          std::vector<pid_t> others) {
    auto capture = Capture::make(main, service, ownID);
    std::atomic<int> pictures{0};
    capture->canSend = [] { return true; };
    capture->onFrame = [&](std::vector<std::uint8_t>) { ++pictures; };
    std::optional<platform::OptionalError> started;
    capture->start(kind, [&](platform::OptionalError e) { started = e; });
    main->runUntil([&] { return started.has_value(); }, std::chrono::seconds(20));
    if (!started || *started) {
        std::printf("  could not share: %s\n",
                    started && *started ? (*started)->localizedDescription.c_str() : "timeout");
        return {};
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // settle
    auto othersCPU = [&] {
        double sum = 0;
        for (auto pid : others) sum += processCPU(pid);
        return sum;
    };
    const double cpu0 = ownCPU(), others0 = othersCPU();
    const int pictures0 = pictures;
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(sharingTime);  // the main queue has nothing to do meanwhile
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    SharingUsage usage{100 * (ownCPU() - cpu0) / wall, 100 * (othersCPU() - others0) / wall,
                       (pictures - pictures0) / wall};
    bool stopped = false;
    capture->stop([&] { stopped = true; });
    main->runUntil([&] { return stopped; }, std::chrono::seconds(5));
    return usage;
}

}  // namespace bench
