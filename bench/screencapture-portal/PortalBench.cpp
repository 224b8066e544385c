// CPU of the app's capture while sharing a changing 1920 × 1080 monitor at 15 pictures a second
// (1280 × 720 JPEG), through the desktop's screen-cast portal on headless sway, beside the X11
// path on a 1920 × 1080 Xvfb monitor in the same run. Starts its own desktops (isolated.sh
// --x11 --sway) when run outside one.
#include "Capture.h"
#include "platform/dispatch/testing/ManualQueue.h"
#include "platform/screencapture/linux/X11Service.h"
#include "platform/screencapture/portal/PortalService.h"

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;
namespace sc = platform::screencapture;
using namespace std::chrono_literals;

namespace {

const std::string ownID = "com.norvash.pellux.mac";
constexpr auto sharingTime = 5s;

double seconds(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }
double ownCPU() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return seconds(u.ru_utime) + seconds(u.ru_stime);
}
// Another process's CPU seconds, from /proc.
double processCPU(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), {});
    if (stat.empty()) return 0;
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field && i <= 15; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / double(sysconf(_SC_CLK_TCK));
}
pid_t pidFrom(const char* variable) {
    const char* value = std::getenv(variable);
    return value ? pid_t(std::atoi(value)) : 0;
}

struct Usage {
    double percent = 0;       // of one core, this process
    double othersPercent = 0; // the desktop's side (X server; or compositor and portal backend)
    double pictures = 0;      // a second
};

Usage share(const std::shared_ptr<sc::Service>& service, Source::Kind kind,
            const std::shared_ptr<platform::dispatch::testing::ManualQueue>& main, std::vector<pid_t> others) {
    auto capture = Capture::make(main, service, ownID);
    std::atomic<int> pictures{0};
    capture->canSend = [] { return true; };
    capture->onFrame = [&](std::vector<std::uint8_t>) { ++pictures; };
    std::optional<platform::OptionalError> started;
    capture->start(kind, [&](platform::OptionalError e) { started = e; });
    main->runUntil([&] { return started.has_value(); }, 20000ms);
    if (!started || *started) {
        std::printf("  could not share: %s\n", started && *started ? (*started)->localizedDescription.c_str() : "timeout");
        return {};
    }
    std::this_thread::sleep_for(1s);  // settle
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
    Usage usage{100 * (ownCPU() - cpu0) / wall, 100 * (othersCPU() - others0) / wall, (pictures - pictures0) / wall};
    bool stopped = false;
    capture->stop([&] { stopped = true; });
    main->runUntil([&] { return stopped; }, 5000ms);
    return usage;
}

pid_t spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    return posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("WAYLAND_DISPLAY") || !std::getenv("DISPLAY")) {
        std::fflush(stdout);
        const std::string isolated = std::string(QUILLORY_SOURCE_DIR) + "/tests/support/isolated.sh";
        execl(isolated.c_str(), isolated.c_str(), "--x11", "--sway", "--", argv[0], nullptr);
        std::printf("screencapture_portal_bench: can't start %s\n", isolated.c_str());
        return 1;
    }
    (void)argc;
    auto main = std::make_shared<platform::dispatch::testing::ManualQueue>("main");

    // X11: a 1920 × 1080 monitor of the Xvfb screen, a moving ball in a window on it.
    std::printf("sharing a changing 1920x1080 monitor for %lld s at 15/s -> 1280x720 JPEG:\n",
                static_cast<long long>(sharingTime.count()));
    if (std::system("xrandr --setmonitor bench 1920/508x1080/286+0+0 screen >/dev/null 2>&1") != 0)
        std::printf("  (xrandr --setmonitor failed; the X11 figure is of the whole screen)\n");
    const pid_t ball = spawn({"gst-launch-1.0", "-q", "videotestsrc", "pattern=ball", "is-live=true", "!",
                              "video/x-raw,width=640,height=360,framerate=30/1", "!", "videoconvert", "!",
                              "ximagesink"});
    {
        auto x11 = sc::makeX11Service({std::nullopt, ownID, std::nullopt});
        std::optional<sc::ShareableContent> content;
        x11->getShareableContent(true, true, [&](sc::ShareableContent c, platform::OptionalError) {
            main->async([&, c] { content = c; });
        });
        main->runUntil([&] { return content.has_value(); }, 10000ms);
        if (content && !content->displays.empty()) {
            const auto usage = share(x11, Source::Kind::display(content->displays.front().displayID), main, {});
            std::printf("  X11 path:    %.1f %% of one core, %.1f pictures/s\n", usage.percent, usage.pictures);
        }
    }
    if (ball) {
        kill(ball, SIGTERM);
        waitpid(ball, nullptr, 0);
    }

    // The portal: the fixture's output HEADLESS-1, whose marker window changes 20 times a second.
    {
        auto service = sc::portal::makePortalService({main, nullptr});
        const auto usage = share(service, Source::Kind::window(sc::portal::chooserWindowID), main,
                                 {pidFrom("QUILLORY_SWAY_PID"), pidFrom("QUILLORY_PORTAL_WLR_PID")});
        std::printf("  portal path: %.1f %% of one core, %.1f pictures/s (target: no more than the X11 path); "
                    "sway and the portal backend %.1f %%\n",
                    usage.percent, usage.pictures, usage.othersPercent);
        // The same monitor standing still: the portal delivers nothing, only idle repeats run.
        const std::string still = std::string(std::getenv("QUILLORY_SANDBOX")) + "/still";
        std::fclose(std::fopen(still.c_str(), "w"));
        const auto idle = share(service, Source::Kind::window(sc::portal::grantedWindowID), main,
                                {pidFrom("QUILLORY_SWAY_PID"), pidFrom("QUILLORY_PORTAL_WLR_PID")});
        std::printf("  portal path, still screen: %.1f %% of one core, %.1f pictures/s; sway and the portal backend %.1f %%\n",
                    idle.percent, idle.pictures, idle.othersPercent);
    }
    return 0;
}
