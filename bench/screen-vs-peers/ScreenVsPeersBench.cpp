// Sharing a 1920 × 1080 display at 1280 × 720 and 15 pictures a second: the app to the tablet
// stand-in, beside `ffmpeg -f x11grab` and GStreamer's `ximagesrc`, each alone in turn on a display
// of its own (Xvfb + openbox). For each content: CPU of the process and the X server's extra over the
// content alone, pictures a second, the ratio ours / best peer; then the time from a change on the
// screen to the picture that shows it arriving. Figures are printed, nothing is asserted.
#include "platform/graphics/Graphics.h"

#include <xcb/xcb.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;
using namespace std::chrono_literals;

namespace {

constexpr auto measured = 5s;
constexpr int width = 1920, height = 1080;

std::int64_t monotonicNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// A process of ours, its errors discarded and its output on a pipe or discarded too; ended when this goes.
class Child {
public:
    enum class Output { pipe, discard };
    explicit Child(const std::vector<std::string>& args, Output output = Output::discard) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (output == Output::pipe) posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            for (int i = 0; i < 300 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
            if (::kill(pid_, SIGKILL) == 0) waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t pid() const { return pid_; }
    int output() const { return out_; }

    // CPU seconds of the process and its threads so far.
    double cpu() const {
        std::ifstream file("/proc/" + std::to_string(pid_) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(file)), {});
        const auto end = stat.rfind(')');
        if (end == std::string::npos) return 0;
        std::istringstream fields(stat.substr(end + 2));
        std::string field;
        double ticks = 0;
        for (int i = 3; fields >> field && i <= 15; ++i)
            if (i == 14 || i == 15) ticks += std::stod(field);
        return ticks / double(sysconf(_SC_CLK_TCK));
    }

private:
    pid_t pid_ = 0;
    int out_ = -1;
};

// Reads a child's output on a thread of its own, handing each chunk to `take`.
class Reading {
public:
    Reading(int fd, std::function<void(const char*, std::size_t)> take)
        : thread_([this, fd, take = std::move(take)] {
              std::vector<char> buffer(1 << 16);
              while (!done_) {
                  pollfd p{fd, POLLIN, 0};
                  if (::poll(&p, 1, 100) <= 0) continue;
                  const auto n = ::read(fd, buffer.data(), buffer.size());
                  if (n <= 0) break;
                  take(buffer.data(), std::size_t(n));
              }
          }) {}
    ~Reading() {
        done_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Lines of text, each with the time it was read.
struct Lines {
    std::mutex mutex;
    std::string partial;
    std::vector<std::string> lines;
    void take(const char* data, std::size_t size) {
        std::lock_guard lock(mutex);
        partial.append(data, size);
        for (std::size_t end; (end = partial.find('\n')) != std::string::npos; partial.erase(0, end + 1))
            lines.push_back(partial.substr(0, end));
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

// JPEGs one after another on a pipe; each with its arrival time, decoded only when asked.
struct JPEGStream {
    std::mutex mutex;
    std::vector<std::uint8_t> partial;
    std::vector<std::int64_t> arrivals;
    bool keep = false;  // the pictures themselves, for the latency
    std::vector<std::pair<std::int64_t, std::vector<std::uint8_t>>> pictures;
    void take(const char* data, std::size_t size) {
        std::lock_guard lock(mutex);
        partial.insert(partial.end(), data, data + size);
        // A picture runs from SOI to EOI; the entropy-coded data never holds 0xFF 0xD9.
        for (;;) {
            std::size_t eoi = 2;
            while (eoi < partial.size() && !(partial[eoi - 1] == 0xff && partial[eoi] == 0xd9)) ++eoi;
            if (eoi >= partial.size()) break;
            const auto now = monotonicNs();
            arrivals.push_back(now);
            if (keep) pictures.emplace_back(now, std::vector<std::uint8_t>(partial.begin(), partial.begin() + eoi + 1));
            partial.erase(partial.begin(), partial.begin() + eoi + 1);
        }
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return arrivals.size();
    }
};

double loadAverage() {
    double one = 0;
    std::ifstream("/proc/loadavg") >> one;
    return one;
}

// The content on the screen: a document-like window on a solid desktop, and what moves.
struct Content {
    const char* name;
    std::vector<std::string> painter;  // a GStreamer window, or none
};

std::vector<std::string> testWindow(const char* pattern, int w, int h, const char* extra = "") {
    std::string pipeline = std::string("videotestsrc pattern=") + pattern + " is-live=true " + extra +
                           " ! video/x-raw,width=" + std::to_string(w) + ",height=" + std::to_string(h) +
                           ",framerate=30/1 ! videoconvert ! ximagesink";
    std::vector<std::string> args{"gst-launch-1.0", "-q"};
    std::istringstream words(pipeline);
    for (std::string word; words >> word;) args.push_back(word);
    return args;
}

// A window of this process that flips between two colours at times it records.
class Flipper {
public:
    static constexpr int x = 200, y = 200, size = 240;
    static constexpr std::uint32_t colors[2] = {0x2040c0, 0xe0e020};

    Flipper() : c_(xcb_connect(nullptr, nullptr)) {
        auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        window_ = xcb_generate_id(c_);
        const std::uint32_t values[] = {colors[0], 1};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, x, y, size, size, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c_, window_);
        roundTrip();
    }
    ~Flipper() { xcb_disconnect(c_); }
    // The time the flip is on the screen.
    std::int64_t flip() {
        shown_ ^= 1;
        xcb_change_window_attributes(c_, window_, XCB_CW_BACK_PIXEL, &colors[shown_]);
        xcb_clear_area(c_, 0, window_, 0, 0, 0, 0);
        roundTrip();
        return monotonicNs();
    }
    int shown() const { return shown_; }

private:
    void roundTrip() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
    xcb_connection_t* c_;
    xcb_window_t window_ = 0;
    int shown_ = 0;
};

// The viewable windows on the root, to know when a painter's window is up.
int viewableWindows() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    int count = 0;
    if (auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, screen->root), nullptr)) {
        const auto* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i)
            if (auto* a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr)) {
                count += a->map_state == XCB_MAP_STATE_VIEWABLE;
                std::free(a);
            }
        std::free(tree);
    }
    xcb_disconnect(c);
    return count;
}

struct Figures {
    double processPercent = 0, serverPercent = 0, pictures = 0;
    bool ran = false;
    double total() const { return processPercent + serverPercent; }
};

double percentOver(double cpu, std::chrono::duration<double> wall) { return 100 * cpu / wall.count(); }

// The X server's CPU while `process` runs for the measured time, beside `baseline` (a second of the
// content alone), and the pictures counted.
Figures measure(const Child& server, const Child& process, double baselinePercent, const std::function<std::size_t()>& pictures) {
    const double cpu0 = process.cpu(), server0 = server.cpu();
    const auto pictures0 = pictures();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(measured);
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - t0;
    Figures f;
    f.processPercent = percentOver(process.cpu() - cpu0, wall);
    f.serverPercent = std::max(0.0, percentOver(server.cpu() - server0, wall) - baselinePercent);
    f.pictures = double(pictures() - pictures0) / wall.count();
    f.ran = true;
    return f;
}

std::string display() { return std::getenv("DISPLAY"); }

std::vector<std::string> ffmpegArgs() {
    return {"ffmpeg", "-loglevel", "error", "-nostdin", "-f", "x11grab", "-framerate", "15", "-video_size",
            "1920x1080", "-i", display(), "-vf", "scale=1280:720", "-q:v", "5", "-f", "mjpeg", "-"};
}
std::vector<std::string> gstreamerArgs() {
    return {"gst-launch-1.0", "-q", "ximagesrc", "use-damage=false", "!", "video/x-raw,framerate=15/1", "!",
            "videoscale", "!", "video/x-raw,width=1280,height=720", "!", "jpegenc", "quality=60", "!", "fdsink", "fd=1", "sync=false"};
}

// The app sharing the whole screen to the stand-in, as a user would run it.
class OurApp {
public:
    OurApp(const std::filesystem::path& scratch, const std::string& program)
        : tablet_({TABLET_PATH, "--port", "0", "--events"}, Child::Output::pipe) {
        tabletReading_.emplace(tablet_.output(), [this](const char* d, std::size_t n) { lines_.take(d, n); });
        std::string address;
        for (int i = 0; i < 500 && address.empty(); ++i) {
            auto lines = lines_.snapshot();
            if (!lines.empty()) address = lines.front();
            else std::this_thread::sleep_for(10ms);
        }
        const auto config = scratch / "config";
        std::filesystem::create_directories(config);
        // The test pattern first; once the screens are listed the app shares the first, the whole screen.
        std::ofstream(config / "com.norvash.pellux.mac.conf") << "[General]\naddress=" << address << "\ntestPattern=true\n";
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        app_.emplace(std::vector<std::string>{program});
    }
    // Whether it shares the screen now, within `timeout`.
    bool waitForScreen(std::chrono::seconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            for (const auto& line : lines_.snapshot())
                if (line.rfind("source ", 0) == 0 && line.find("name=Test pattern") == std::string::npos) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    // Read times of the pictures the stand-in took so far.
    std::vector<std::int64_t> pictureTimes() {
        std::vector<std::int64_t> times;
        for (const auto& line : lines_.snapshot())
            if (line.rfind("picture ", 0) == 0)
                if (auto t = line.find(" t="); t != std::string::npos) times.push_back(std::stoll(line.substr(t + 3)));
        return times;
    }
    const Child& process() const { return *app_; }

private:
    Lines lines_;
    Child tablet_;
    std::optional<Reading> tabletReading_;
    std::optional<Child> app_;
};

struct Latency {
    std::vector<double> ms;
    std::string text() const {
        if (ms.empty()) return "no pictures of the changes";
        auto sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        char line[160];
        std::snprintf(line, sizeof line, "median %.0f ms, p95 %.0f ms, max %.0f ms (%zu changes)", sorted[sorted.size() / 2],
                      sorted[std::min(sorted.size() - 1, sorted.size() * 95 / 100)], sorted.back(), sorted.size());
        return line;
    }
};

// Flips at irregular times, about three a second; `arrival(flip time, colour)` gives the arrival of
// the first picture that shows it.
Latency flips(Flipper& flipper, const std::function<std::optional<std::int64_t>(std::int64_t, int)>& arrival) {
    std::mt19937 random(11);
    std::vector<std::pair<std::int64_t, int>> times;
    for (int i = 0; i < 24; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250 + random() % 150));
        times.emplace_back(flipper.flip(), flipper.shown());
    }
    std::this_thread::sleep_for(1s);
    Latency latency;
    for (auto [t, colour] : times)
        if (auto a = arrival(t, colour)) latency.ms.push_back(double(*a - t) / 1e6);
    return latency;
}

// A peer's pictures: the first one after `t` that shows `colour` in the flipping window.
std::optional<std::int64_t> peerArrival(JPEGStream& stream, std::int64_t t, int colour) {
    std::lock_guard lock(stream.mutex);
    for (const auto& [arrived, jpeg] : stream.pictures) {
        if (arrived < t) continue;
        auto image = platform::graphics::decodeJPEG(jpeg);
        if (!image) continue;
        const int px = (Flipper::x + Flipper::size / 2) * image->width / width;
        const int py = (Flipper::y + Flipper::size / 2) * image->height / height;
        const auto* p = &image->bgra[(std::size_t(py) * image->width + px) * 4];
        const std::uint32_t want = Flipper::colors[colour];
        auto near = [](int a, int b) { return std::abs(a - b) < 40; };
        if (near(p[2], int(want >> 16 & 0xff)) && near(p[1], int(want >> 8 & 0xff)) && near(p[0], int(want & 0xff)))
            return arrived;
    }
    return std::nullopt;
}

void print(const char* who, const Figures& f) {
    if (!f.ran) {
        std::printf("  %-26s did not run\n", who);
        return;
    }
    std::printf("  %-26s %5.1f %% + X server extra %5.1f %% = %5.1f %% of one core, %4.1f pictures/s\n", who,
                f.processPercent, f.serverPercent, f.total(), f.pictures);
}

}  // namespace

// `--app PATH` measures another build of the app (an earlier one, say) in place of this one's.
int main(int argc, char** argv) {
    const std::string program = argc == 3 && std::string(argv[1]) == "--app" ? argv[2] : APP_PATH;
    const auto scratch = std::filesystem::temp_directory_path() / ("screen-vs-peers-" + std::to_string(getpid()));
    std::filesystem::create_directories(scratch);
    // A display of its own: 1920 × 1080, its number chosen by the server.
    int displayPipe[2];
    if (pipe(displayPipe) != 0) return 1;
    Child server({"Xvfb", "-displayfd", std::to_string(displayPipe[1]), "-screen", "0", "1920x1080x24", "-noreset",
                  "-nolisten", "tcp", "+extension", "Composite", "+extension", "RANDR"});
    ::close(displayPipe[1]);
    char number[16] = {};
    pollfd p{displayPipe[0], POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0 || ::read(displayPipe[0], number, sizeof number - 1) <= 0) {
        std::printf("screen_vs_peers_bench: Xvfb did not start\n");
        return 0;
    }
    ::close(displayPipe[0]);
    setenv("DISPLAY", (":" + std::to_string(std::atoi(number))).c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("XDG_SESSION_TYPE", "x11", 1);
    Child windowManager({"openbox"});
    std::this_thread::sleep_for(1s);
    std::system("xsetroot -solid '#20324a'");

    std::printf("1920x1080 display -> 1280x720 JPEG at 15/s; %lld s each, CPU in %% of one core; the machine's load "
                "average (1 min) beside each content\n",
                static_cast<long long>(measured.count()));
    const std::vector<Content> contents = {
        {"small moving window (640x360 ball)", testWindow("ball", 640, 360)},
        {"full-screen changing window (SMPTE, moving)", testWindow("smpte", width, height, "horizontal-speed=8")},
        {"full-screen noise", testWindow("snow", width, height)},
        {"static screen", {}},
    };
    for (const auto& content : contents) {
        std::optional<Child> painter;
        const int windows = viewableWindows();
        if (!content.painter.empty()) {
            painter.emplace(content.painter);
            // A busy machine can take seconds to start it.
            for (int i = 0; i < 300 && viewableWindows() <= windows; ++i) std::this_thread::sleep_for(50ms);
        }
        std::this_thread::sleep_for(1500ms);
        // The content alone: what the X server spends without any capture.
        const double server0 = server.cpu();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(2s);
        const double baseline = percentOver(server.cpu() - server0, std::chrono::steady_clock::now() - t0);

        std::printf("%s (load %.1f; X server for the content alone %.1f %%)\n", content.name, loadAverage(), baseline);
        Figures ours, oursMinimized, ffmpeg, gstreamer;
        {
            OurApp app(scratch, program);
            if (app.waitForScreen(30s)) {
                std::this_thread::sleep_for(1s);
                const auto pictures = [&] { return app.pictureTimes().size(); };
                ours = measure(server, app.process(), baseline, pictures);
                // Our window over a changing window has the X server draw that one twice: once
                // off the screen for us, to show what lies beneath ours, and once on it.
                const auto minimize = "for w in $(xdotool search --onlyvisible --pid " +
                                      std::to_string(app.process().pid()) +
                                      " 2>/dev/null); do xdotool windowminimize $w; done >/dev/null 2>&1";
                const int windows = viewableWindows();
                std::system(minimize.c_str());
                for (int i = 0; i < 40 && viewableWindows() >= windows; ++i) std::this_thread::sleep_for(50ms);
                if (viewableWindows() < windows) {
                    std::this_thread::sleep_for(1s);
                    oursMinimized = measure(server, app.process(), baseline, pictures);
                }
            }
        }
        for (auto [figures, args] : {std::pair{&ffmpeg, ffmpegArgs()}, std::pair{&gstreamer, gstreamerArgs()}}) {
            JPEGStream stream;
            Child peer(args, Child::Output::pipe);
            Reading reading(peer.output(), [&](const char* d, std::size_t n) { stream.take(d, n); });
            std::this_thread::sleep_for(1500ms);
            if (stream.count() > 0) *figures = measure(server, peer, baseline, [&] { return stream.count(); });
        }
        print("ours", ours);
        print("ours, its window minimized", oursMinimized);
        print("ffmpeg", ffmpeg);
        print("GStreamer", gstreamer);
        const double best = std::min(ffmpeg.ran ? ffmpeg.total() : 1e9, gstreamer.ran ? gstreamer.total() : 1e9);
        if (ours.ran && best < 1e9)
            std::printf("  ours / best peer: %.2f, its window minimized %.2f (target <= 0.5 on a changing screen, "
                        "ours <= 1 %% on a static one)\n",
                        ours.total() / best, oursMinimized.ran ? oursMinimized.total() / best : 0.0);
    }

    std::printf("change on the screen -> picture that shows it read by its receiver (load %.1f):\n", loadAverage());
    {
        Flipper flipper;
        OurApp app(scratch, program);
        if (app.waitForScreen(30s)) {
            std::this_thread::sleep_for(1500ms);
            const auto latency = flips(flipper, [&](std::int64_t t, int) -> std::optional<std::int64_t> {
                for (auto arrived : app.pictureTimes())
                    if (arrived > t) return arrived;
                return std::nullopt;
            });
            std::printf("  %-9s %s (target: median <= 25 ms, p95 <= 40 ms)\n", "ours", latency.text().c_str());
        } else {
            std::printf("  ours: did not share the screen\n");
        }
    }
    for (auto [who, args] : {std::pair{"ffmpeg", ffmpegArgs()}, std::pair{"GStreamer", gstreamerArgs()}}) {
        Flipper flipper;
        JPEGStream stream;
        stream.keep = true;
        Child peer(args, Child::Output::pipe);
        Reading reading(peer.output(), [&](const char* d, std::size_t n) { stream.take(d, n); });
        std::this_thread::sleep_for(1500ms);
        const auto latency = flips(flipper, [&](std::int64_t t, int colour) { return peerArrival(stream, t, colour); });
        std::printf("  %-9s %s\n", who, latency.text().c_str());
    }
    std::filesystem::remove_all(scratch);
    return 0;
}
