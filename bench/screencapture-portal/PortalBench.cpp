// CPU of the app's capture while sharing a changing 1920 × 1080 monitor at 15 pictures a second
// (1280 × 720 JPEG), through the desktop's screen-cast portal on headless sway, beside the X11
// path on a 1920 × 1080 Xvfb monitor in the same run. Starts its own desktops (isolated.sh
// --x11 --sway) when run outside one.
#include "ScreenSharing.h"
#include "platform/screencapture/portal/PortalService.h"
#include "platform/screencapture/x11/X11Service.h"

#include <cstdio>
#include <cstdlib>

namespace sc = platform::screencapture;
using bench::ownID;
using bench::sharingTime;

namespace {

pid_t pidFrom(const char* variable) {
    const char* value = std::getenv(variable);
    return value ? pid_t(std::atoi(value)) : 0;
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
    const pid_t ball =
        bench::spawn({"gst-launch-1.0", "-q", "videotestsrc", "pattern=ball", "is-live=true", "!",
                      "video/x-raw,width=640,height=360,framerate=30/1", "!", "videoconvert", "!", "ximagesink"});
    {
        auto x11 = sc::makeX11Service({std::nullopt, ownID, std::nullopt});
        if (const auto display = bench::firstDisplay(x11, main)) {
            const auto usage = bench::share(x11, Source::Kind::display(*display), main, {});
            std::printf("  X11 path:    %.1f %% of one core, %.1f pictures/s\n", usage.percent, usage.pictures);
        }
    }
    if (ball) bench::stopProcess(ball);

    // The portal: the fixture's output HEADLESS-1, whose marker window changes 20 times a second.
    {
        auto service = sc::portal::makePortalService({main, nullptr});
        const auto usage = bench::share(service, Source::Kind::askTheDesktop(), main,
                                        {pidFrom("QUILLORY_SWAY_PID"), pidFrom("QUILLORY_PORTAL_WLR_PID")});
        std::printf("  portal path: %.1f %% of one core, %.1f pictures/s (target: no more than the X11 path); "
                    "sway and the portal backend %.1f %%\n",
                    usage.percent, usage.pictures, usage.othersPercent);
        // The same monitor standing still: the portal delivers nothing, only idle repeats run.
        const std::string still = std::string(std::getenv("QUILLORY_SANDBOX")) + "/still";
        std::fclose(std::fopen(still.c_str(), "w"));
        const auto idle = bench::share(service, Source::Kind::lastGrant(), main,
                                       {pidFrom("QUILLORY_SWAY_PID"), pidFrom("QUILLORY_PORTAL_WLR_PID")});
        std::printf("  portal path, still screen: %.1f %% of one core, %.1f pictures/s; sway and the portal backend %.1f %%\n",
                    idle.percent, idle.pictures, idle.othersPercent);
    }
    return 0;
}
