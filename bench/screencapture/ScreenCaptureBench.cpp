// X11 screen capture of a 1920 × 1080 display at 1280 × 720: median time of each step of one
// picture, and CPU while sharing at 15 pictures a second (a changing screen and a static one),
// beside ffmpeg's x11grab doing the same in this run. Needs DISPLAY (run under isolated.sh --x11).
#include "ScreenSharing.h"
#include "platform/graphics/Graphics.h"
#include "platform/screencapture/x11/X11Capture.h"
#include "platform/screencapture/x11/X11Service.h"

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace sc = platform::screencapture;
using namespace std::chrono_literals;
using bench::ownID;
using bench::sharingTime;

namespace {

// Another process's desktop: a photo-like background, a document window and, when changing, a
// small window that changes colour thirty times a second.
[[noreturn]] void runScene(bool changing) {
    // The connection is opened in the forked child and held for the child's whole life, because
    // the X server destroys a client's windows once it disconnects.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    // Paints a pixmap through `paint`, then maps a window with it as the background, so the server
    // repaints the window by itself and no expose events need handling. `paint` gets coordinates
    // counted from the window's own corner.
    auto window = [&](int x, int y, int w, int h, auto&& paint) {
        const xcb_pixmap_t pixmap = xcb_generate_id(c);
        xcb_create_pixmap(c, screen->root_depth, pixmap, screen->root, w, h);
        const xcb_gcontext_t gc = xcb_generate_id(c);
        xcb_create_gc(c, gc, pixmap, 0, nullptr);
        // A band of 16 rows bounds each image request: at 1920 wide it is 1920 × 16 × 4 = 122,880
        // bytes. The last band may be shorter: a height of 1080 leaves 8 rows at top 1072.
        std::vector<std::uint32_t> row(std::size_t(w) * 16);
        for (int top = 0; top < h; top += 16) {
            const int rows = std::min(16, h - top);
            for (int yy = 0; yy < rows; ++yy)
                for (int xx = 0; xx < w; ++xx) row[std::size_t(yy) * w + xx] = paint(xx, top + yy);
            xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, w, rows, 0, top, 0, screen->root_depth,
                          rows * w * 4, reinterpret_cast<const std::uint8_t*>(row.data()));
        }
        const xcb_window_t win = xcb_generate_id(c);
        // The X protocol reads these in the order of the mask bits, lowest first: the background
        // pixmap, then override-redirect, which keeps a window manager from moving or framing the
        // window.
        const std::uint32_t values[] = {pixmap, 1};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c, win);
        return win;
    };
    // Red follows x, green follows y, and the XOR in blue adds fine detail. The point (960, 540)
    // gives 127, 127 and 220.
    window(0, 0, 1920, 1080, [](int x, int y) {
        return std::uint32_t((x * 255 / 1920) << 16 | (y * 255 / 1080) << 8 | ((x ^ y) & 0xff));
    });
    // Below a 30-pixel title bar, "letters" 6 × 11 pixels stand in cells of 9 × 18, and the modulo
    // leaves some cells blank like word gaps. At y = 40, x = 20 gives (14 + 26) % 11 = 7, so ink;
    // x = 9 gives (7 + 26) % 11 = 0, so paper.
    window(200, 150, 1000, 700, [](int x, int y) {
        const bool text = y > 30 && (y % 18) < 11 && (x % 9) < 6 && ((x / 9 * 7 + y / 18 * 13) % 11) > 2;
        return y < 30 ? 0xd0d0d0u : text ? 0x202020u : 0xfafafau;
    });
    // Stands clear of the document window, which ends at x = 1200, so the whole blinker is visible
    // and each change reaches the screen.
    const xcb_window_t blinker = window(1400, 700, 300, 200, [](int, int) { return 0x3366ccu; });
    xcb_flush(c);
    for (std::uint32_t n = 0;; ++n) {
        std::this_thread::sleep_for(33ms);
        // A static scene still loops: returning would end the process and take its windows away.
        if (!changing) continue;
        // The window starts as 0x3366cc, so n = 0 picks the other colour and the very first change
        // is visible.
        const std::uint32_t color = n % 2 ? 0x3366cc : 0xcc6633;
        xcb_change_window_attributes(c, blinker, XCB_CW_BACK_PIXEL, &color);
        // Setting the background alone draws nothing; clearing paints it. Zero width and height
        // mean up to the window's far edges.
        xcb_clear_area(c, 0, blinker, 0, 0, 0, 0);
        xcb_flush(c);
    }
}

// The child never comes back from runScene, so the caller has to end it with stopProcess. The
// pause gives the windows time to appear before anything is measured.
pid_t startScene(bool changing) {
    const pid_t pid = fork();
    if (pid == 0) runScene(changing);
    std::this_thread::sleep_for(700ms);
    return pid;
}

// The X server's process: it does the composing, so its CPU counts too.
pid_t serverPid() {
    const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    while (auto* entry = readdir(proc.get())) {
        const pid_t pid = std::atoi(entry->d_name);
        // atoi gives 0 for entries that aren't processes, such as "self" or "meminfo".
        if (pid <= 0) continue;
        std::ifstream file("/proc/" + std::string(entry->d_name) + "/cmdline");
        std::string cmdline((std::istreambuf_iterator<char>(file)), {});
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        // The arguments in cmdline are separated by NULs, turned into spaces above. The space
        // after the display keeps ":9" from matching a server on ":99". With no match the answer
        // is 0, for which processCPU finds no stat file and reports 0.
        if (cmdline.rfind("Xvfb " + display + " ", 0) == 0) return pid;
    }
    return 0;
}
// Takes a copy, so the caller's order stays. `v` must not be empty; with an even count it answers
// the upper of the two middle values, index 40 of 80.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs the capture steps by hand, without the service, so that each can be timed alone. The
// connection, reader, encoder and scaled buffer are made once, before the loop, which keeps their
// setup out of the figures.
void timeOnePicture() {
    platform::OptionalError error;
    auto connection = sc::x11::Connection::open(sc::x11::resolvedDisplayName(std::nullopt), error);
    auto composer = sc::x11::DisplayComposer::make(*connection, error);
    sc::x11::Reader reader(*connection);
    const auto monitor = sc::x11::monitors(*connection).front();
    std::vector<std::uint8_t> scaled(1280 * 720 * 4);
    platform::graphics::JPEGEncoder encoder;
    std::vector<double> capture, scale, encode, total;
    std::size_t bytes = 0;
    for (int i = 0; i < 80; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        auto composed = composer->compose(monitor, {});
        auto pixels = reader.read(composed->drawable, composed->x, composed->y, monitor.width, monitor.height);
        const auto t1 = std::chrono::steady_clock::now();
        sc::x11::scaleToFit(*pixels, scaled.data(), 1280, 720, 1280 * 4);
        const auto t2 = std::chrono::steady_clock::now();
        bytes = encoder.encode(scaled.data(), 1280, 720, 1280 * 4, 0.6)->size();
        const auto t3 = std::chrono::steady_clock::now();
        auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
        capture.push_back(ms(t0, t1));
        scale.push_back(ms(t1, t2));
        encode.push_back(ms(t2, t3));
        // The total has its own median, which need not equal the sum of the three step medians.
        total.push_back(ms(t0, t3));
    }
    std::printf("one picture, %dx%d display -> 1280x720 JPEG (%zu bytes, shared memory %s):\n", monitor.width,
                monitor.height, bytes, reader.usesSharedMemory() ? "yes" : "no");
    std::printf("  capture (compose + read) %.2f ms, scale %.2f ms, encode %.2f ms, total %.2f ms (median; target <= 12)\n",
                median(capture), median(scale), median(encode), median(total));
}

// The app's capture of the first display, the X server's CPU beside its own.
bench::SharingUsage shareWithCapture(pid_t server) {
    auto main = std::make_shared<platform::dispatch::testing::ManualQueue>("main");
    auto service = sc::makeX11Service({std::nullopt, ownID, std::nullopt});
    const auto display = bench::firstDisplay(service, main);
    // Zeros stand for "no display", as they do in share when the capture doesn't start.
    if (!display) return {};
    return bench::share(service, Source::Kind::display(*display), main, {server});
}

// The same region, rate and picture size as the app's capture, with the output thrown away. Empty
// only when ffmpeg can't be started.
std::optional<bench::SharingUsage> shareWithFFmpeg(pid_t server) {
    const std::string input = std::string(std::getenv("DISPLAY")) + "+0,0";
    std::vector<std::string> args = {"ffmpeg", "-loglevel", "error", "-nostdin", "-f", "x11grab", "-framerate", "15",
                                     "-video_size", "1920x1080", "-i", input, "-vf", "scale=1280:720", "-q:v", "5",
                                     "-f", "mjpeg", "-y", "/dev/null"};
    const pid_t pid = bench::spawn(std::move(args));
    if (!pid) return std::nullopt;
    std::this_thread::sleep_for(1s);
    // The server's CPU can be read at any moment, so its interval starts after the settling second
    // and is divided by `wall` alone.
    const double server0 = bench::processCPU(server);
    // Children's CPU is known only once they end: measure a whole run and take out the first second.
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(sharingTime);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Read before ffmpeg is stopped, so its shutdown doesn't count towards the server.
    const double serverUsed = bench::processCPU(server) - server0;
    rusage usage{};
    bench::stopProcess(pid, &usage);
    // ffmpeg's CPU covers its whole run, so the settling second joins the divisor: 0.6 s used over
    // 5 + 1 s is 10 %. The 15 is the rate asked for, not a measured one.
    return bench::SharingUsage{100 * bench::cpuOf(usage) / (wall + 1), 100 * serverUsed / wall, 15};
}

}  // namespace

int main() {
    // Exits with 0, so a machine without a display doesn't count as a failure.
    if (!std::getenv("DISPLAY")) {
        std::printf("screencapture_bench: needs an X display (run under tests/support/isolated.sh --x11)\n");
        return 0;
    }
    // A 1920 × 1080 display: the left half of the test screen.
    if (std::system("xrandr --setmonitor bench 1920/508x1080/286+0+0 screen >/dev/null 2>&1") != 0)
        std::printf("(xrandr --setmonitor failed; using the whole screen)\n");
    const pid_t server = serverPid();

    // The step timings use a still scene, stopped before the sharing rounds start their own.
    pid_t scene = startScene(false);
    timeOnePicture();
    bench::stopProcess(scene);

    // Both captures share one scene in turn, never at once, so neither takes CPU from the other.
    for (bool changing : {true, false}) {
        scene = startScene(changing);
        const auto ours = shareWithCapture(server);
        const auto theirs = shareWithFFmpeg(server);
        bench::stopProcess(scene);
        std::printf("sharing a %s screen for %lld s at 15/s:\n", changing ? "changing" : "static",
                    static_cast<long long>(sharingTime.count()));
        std::printf("  Capture (X11): %.1f %% of one core, X server %.1f %%, %.1f pictures/s%s\n", ours.percent,
                    ours.othersPercent, ours.pictures, changing ? "" : " (target <= 1 %)");
        if (theirs)
            std::printf("  ffmpeg x11grab -> mjpeg: %.1f %% of one core, X server %.1f %%\n", theirs->percent,
                        theirs->othersPercent);
        else
            std::printf("  ffmpeg: not available\n");
    }
    return 0;
}
