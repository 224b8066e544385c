// Sharing a 1920 × 1080 display at 1280 × 720 and 15 pictures a second: the app to the tablet
// stand-in, beside `ffmpeg -f x11grab` and GStreamer's `ximagesrc`, each alone in turn on a display
// of its own (Xvfb + openbox). For each content: CPU of the process and the X server's extra over the
// content alone, pictures a second, and the floor: what reading, scaling, converting and encoding
// the same content costs at the least, its parts timed in the same run; then ours / floor and ours /
// best peer. Each figure is the median (min–max) of rounds that take turns. Last, the time from a
// change on the screen to the first picture that shows it, decoded and checked, on a still screen and
// beside a moving window. Figures are printed, nothing is asserted.
//
// `--pin X,P,M,B` pins the X server to cores X, the painting window to P, the measured process (ours
// or a peer) to M, this process and the stand-in to B (taskset lists, e.g. `--pin 9,10,11-12,13`);
// `--rounds N` (3) sets the rounds; `--app PATH` measures another build of the app, and given more
// than once, each in every round, taking turns (an earlier build beside this one, say);
// `--compositor COMMAND` runs a compositing manager (xcompmgr, say) beside the window manager;
// `--latency-only yes` times the changes alone. SCREEN_VS_PEERS_DEBUG=1 tells what each latency run saw.
#include "platform/graphics/Graphics.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>
#include <turbojpeg.h>
#include <xcb/composite.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>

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
#include <map>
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
    // Pinned to `cores` (a taskset list) unless it is empty.
    explicit Child(std::vector<std::string> args, Output output = Output::discard, const std::string& cores = {}) {
        if (!cores.empty()) args.insert(args.begin(), {"taskset", "-c", cores});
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
    // The lines completed by this chunk.
    std::vector<std::string> take(const char* data, std::size_t size) {
        std::lock_guard lock(mutex);
        partial.append(data, size);
        std::vector<std::string> completed;
        for (std::size_t end; (end = partial.find('\n')) != std::string::npos; partial.erase(0, end + 1))
            completed.push_back(partial.substr(0, end));
        lines.insert(lines.end(), completed.begin(), completed.end());
        return completed;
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
            // Not kept past the changes of one latency run.
            if (keep && pictures.size() > 4000) keep = false;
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
    bool fullScreen = false;           // the floor reads, scales and encodes all of it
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
Figures measure(const std::function<double()>& server, const Child& process, double baselinePercent,
                const std::function<std::size_t()>& pictures) {
    const double cpu0 = process.cpu(), server0 = server();
    const auto pictures0 = pictures();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(measured);
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - t0;
    Figures f;
    f.processPercent = percentOver(process.cpu() - cpu0, wall);
    f.serverPercent = std::max(0.0, percentOver(server() - server0, wall) - baselinePercent);
    f.pictures = double(pictures() - pictures0) / wall.count();
    f.ran = true;
    return f;
}

std::string display() { return std::getenv("DISPLAY"); }

// Where each process runs: taskset core lists, empty when not pinned.
struct Pinning {
    std::string server, painter, measured, bench;
};

struct Peer {
    const char* name;
    std::vector<std::string> args;
};
std::vector<Peer> peers() {
    const std::vector<std::string> gstreamer = {"gst-launch-1.0",
                                                "-q",
                                                "ximagesrc",
                                                "use-damage=false",
                                                "!",
                                                "video/x-raw,framerate=15/1",
                                                "!",
                                                "videoscale",
                                                "!",
                                                "video/x-raw,width=1280,height=720"};
    const std::vector<std::string> jpeg = {"!", "jpegenc", "quality=60", "!", "fdsink", "fd=1", "sync=false"};
    auto plain = gstreamer, i420 = gstreamer;
    plain.insert(plain.end(), jpeg.begin(), jpeg.end());
    // Its fastest form: the encoder is handed 4:2:0 planes, as ours encodes.
    for (const char* word : {"!", "videoconvert", "!", "video/x-raw,format=I420"}) i420.push_back(word);
    i420.insert(i420.end(), jpeg.begin(), jpeg.end());
    return {
        {"ffmpeg (4:2:0)", {"ffmpeg",   "-loglevel",   "error",     "-nostdin", "-f",      "x11grab", "-framerate",
                            "15",       "-video_size", "1920x1080", "-i",       display(), "-vf",     "scale=1280:720",
                            "-pix_fmt", "yuvj420p",    "-q:v",      "5",        "-f",      "mjpeg",   "-"}},
        {"GStreamer", plain},
        {"GStreamer, I420 to jpegenc", i420},
    };
}

// A JPEG, the time it arrived.
using Picture = std::pair<std::int64_t, std::vector<std::uint8_t>>;

std::uint64_t fnv1a(const std::vector<std::uint8_t>& bytes) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (auto b : bytes) h = (h ^ b) * 0x100000001b3ull;
    return h;
}

// The app sharing the whole screen to the stand-in, as a user would run it.
class OurApp {
public:
    // With `keepPictures`, each picture the stand-in takes is kept too, read back from its saved file.
    OurApp(const std::filesystem::path& scratch, const std::string& program, const Pinning& pinning,
           bool keepPictures = false)
        : saved_(scratch / "latest.jpg"),
          tablet_(keepPictures
                      ? std::vector<std::string>{TABLET_PATH, "--port", "0", "--events", "--save", saved_.string()}
                      : std::vector<std::string>{TABLET_PATH, "--port", "0", "--events"},
                  Child::Output::pipe, pinning.bench) {
        tabletReading_.emplace(tablet_.output(), [this, keepPictures](const char* d, std::size_t n) {
            for (const auto& line : lines_.take(d, n))
                if (keepPictures && line.rfind("picture ", 0) == 0) keep(line);
        });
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
        app_.emplace(std::vector<std::string>{program}, Child::Output::discard, pinning.measured);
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
    std::size_t pictureCount() {
        std::size_t count = 0;
        for (const auto& line : lines_.snapshot()) count += line.rfind("picture ", 0) == 0;
        return count;
    }
    // The pictures kept so far, and how many the stand-in took that were replaced before they were read.
    std::vector<Picture> pictures() {
        std::lock_guard lock(mutex_);
        return pictures_;
    }
    int missed() {
        std::lock_guard lock(mutex_);
        return missed_;
    }
    const Child& process() const { return *app_; }

private:
    static std::optional<std::string> field(const std::string& line, const std::string& name) {
        const auto at = line.find(" " + name + "=");
        if (at == std::string::npos) return std::nullopt;
        const auto from = at + name.size() + 2;
        return line.substr(from, line.find(' ', from) - from);
    }
    // The file holds the picture the line announces unless a later one replaced it already: the
    // fingerprint tells.
    void keep(const std::string& line) {
        const auto t = field(line, "t"), fingerprint = field(line, "fnv");
        if (!t || !fingerprint) return;
        std::ifstream file(saved_, std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), {});
        std::lock_guard lock(mutex_);
        if (fnv1a(bytes) != std::stoull(*fingerprint, nullptr, 16) || pictures_.size() > 4000) {
            ++missed_;
            return;
        }
        pictures_.emplace_back(std::stoll(*t), std::move(bytes));
    }

    const std::filesystem::path saved_;
    Lines lines_;
    std::mutex mutex_;
    std::vector<Picture> pictures_;
    int missed_ = 0;
    Child tablet_;
    std::optional<Reading> tabletReading_;
    std::optional<Child> app_;
};

struct Latency {
    std::vector<double> ms;
    int changes = 0;
    std::string text() const {
        if (ms.empty()) return "no pictures of the changes";
        auto sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        char line[200];
        std::snprintf(line, sizeof line, "median %.1f ms, p95 %.1f ms, max %.1f ms (%zu of %d changes seen)",
                      sorted[sorted.size() / 2], sorted[std::min(sorted.size() - 1, sorted.size() * 95 / 100)],
                      sorted.back(), sorted.size(), changes);
        return line;
    }
};

// Whether `jpeg` shows `colour` in the middle of the flipping window.
bool shows(const std::vector<std::uint8_t>& jpeg, int colour) {
    auto image = platform::graphics::decodeJPEG(jpeg);
    if (!image) return false;
    const int px = (Flipper::x + Flipper::size / 2) * image->width / width;
    const int py = (Flipper::y + Flipper::size / 2) * image->height / height;
    const auto* p = &image->bgra[(std::size_t(py) * image->width + px) * 4];
    const std::uint32_t want = Flipper::colors[colour];
    auto near = [](int a, int b) { return std::abs(a - b) < 40; };
    return near(p[2], int(want >> 16 & 0xff)) && near(p[1], int(want >> 8 & 0xff)) && near(p[0], int(want & 0xff));
}

// Flips at irregular times, about three a second; the latency of each is the arrival of the first
// picture after it that shows its colour, decoded.
Latency flips(Flipper& flipper, const std::function<std::vector<Picture>()>& pictures) {
    std::mt19937 random(11);
    std::vector<std::pair<std::int64_t, int>> times;
    for (int i = 0; i < 24; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250 + random() % 150));
        const auto t = flipper.flip();  // before its colour is asked
        times.emplace_back(t, flipper.shown());
    }
    std::this_thread::sleep_for(1s);
    const auto all = pictures();
    if (std::getenv("SCREEN_VS_PEERS_DEBUG")) {
        int colours[3] = {};
        for (const auto& [arrived, jpeg] : all) ++colours[shows(jpeg, 0) ? 0 : shows(jpeg, 1) ? 1 : 2];
        std::fprintf(stderr,
                     "%zu pictures: %d first colour, %d second, %d neither; first at %+.0f ms of the first flip\n",
                     all.size(), colours[0], colours[1], colours[2],
                     all.empty() ? 0.0 : double(all.front().first - times.front().first) / 1e6);
    }
    Latency latency;
    latency.changes = int(times.size());
    for (std::size_t i = 0; i < times.size(); ++i) {
        const auto [t, colour] = times[i];
        const auto next = i + 1 < times.size() ? times[i + 1].first : INT64_MAX;
        // Only pictures before the next flip can show this one.
        for (const auto& [arrived, jpeg] : all)
            if (arrived > t && arrived < next && shows(jpeg, colour)) {
                latency.ms.push_back(double(arrived - t) / 1e6);
                break;
            }
    }
    return latency;
}

std::vector<Picture> kept(JPEGStream& stream) {
    std::lock_guard lock(stream.mutex);
    return stream.pictures;
}

// What reading, scaling, converting and encoding one picture of the screen costs at the least: the
// X server's SHM read of the root, a bilinear scale that first touches those pixels, ARGBToJ420 and
// TurboJPEG 4:2:0 from the planes, each timed (median ms) over pictures taken at 15/s.
struct Floor {
    double read = 0, scale = 0, convert = 0, encode = 0;
    // Beside the floor, not in it: what handing that JPEG to a TCP connection on this machine costs
    // the sending thread (the peers write to a pipe).
    double send = 0;
    bool ran = false;
    double perPicture() const { return read + scale + convert + encode; }
    double percent() const { return perPicture() * 15 / 10; }  // ms × 15/s, in % of one core
};

Floor measureFloor() {
    Floor floor;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) return floor;
    const auto root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    constexpr int outWidth = 1280, outHeight = 720;
    const std::size_t size = std::size_t(width) * height * 4;
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    auto* shm = id >= 0 ? static_cast<std::uint8_t*>(shmat(id, nullptr, 0)) : nullptr;
    const auto segment = xcb_generate_id(c);
    bool attached = false;
    if (shm && shm != reinterpret_cast<std::uint8_t*>(-1)) {
        auto* error = xcb_request_check(c, xcb_shm_attach_checked(c, segment, std::uint32_t(id), 0));
        attached = !error;
        std::free(error);
    }
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    tjhandle jpeg = tjInitCompress();
    if (attached && jpeg) {
        std::vector<std::uint8_t> scaled(std::size_t(outWidth) * outHeight * 4);
        std::vector<std::uint8_t> y(std::size_t(outWidth) * outHeight), u(y.size() / 4), v(y.size() / 4);
        unsigned long capacity = tjBufSize(outWidth, outHeight, TJSAMP_420);
        auto* out = tjAlloc(int(capacity));
        std::vector<double> read, scale, convert, encode, send;
        auto ms = [](std::int64_t from) { return double(monotonicNs() - from) / 1e6; };
        auto threadNs = [] {
            timespec t;
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
            return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
        };
        // A loopback connection, its far end read as fast as it comes.
        int sender = -1, receiver = -1;
        if (int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); listener >= 0) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof address;
            if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(listener, 1) == 0 &&
                ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
                sender = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
                    receiver = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            }
            ::close(listener);
        }
        std::thread draining([receiver] {
            std::vector<char> sink(1 << 16);
            while (receiver >= 0 && ::read(receiver, sink.data(), sink.size()) > 0) {
            }
        });
        for (int i = 0; i < 45; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1000 / 15));
            auto t = monotonicNs();
            std::free(xcb_shm_get_image_reply(c,
                                              xcb_shm_get_image(c, root, 0, 0, width, height, ~0u,
                                                                XCB_IMAGE_FORMAT_Z_PIXMAP, segment, 0),
                                              nullptr));
            read.push_back(ms(t));
            t = monotonicNs();
            libyuv::ARGBScale(shm, width * 4, width, height, scaled.data(), outWidth * 4, outWidth, outHeight,
                              libyuv::kFilterBilinear);
            scale.push_back(ms(t));
            t = monotonicNs();
            libyuv::ARGBToJ420(scaled.data(), outWidth * 4, y.data(), outWidth, u.data(), outWidth / 2, v.data(),
                               outWidth / 2, outWidth, outHeight);
            convert.push_back(ms(t));
            t = monotonicNs();
            const unsigned char* planes[3] = {y.data(), u.data(), v.data()};
            const int strides[3] = {outWidth, outWidth / 2, outWidth / 2};
            unsigned long length = capacity;
            tjCompressFromYUVPlanes(jpeg, planes, outWidth, strides, outHeight, TJSAMP_420, &out, &length, 60,
                                    TJFLAG_NOREALLOC | TJFLAG_FASTDCT);
            encode.push_back(ms(t));
            const auto cpu = threadNs();
            for (unsigned long sent = 0; sender >= 0 && receiver >= 0 && sent < length;) {
                const auto n = ::send(sender, out + sent, length - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += std::size_t(n);
            }
            send.push_back(double(threadNs() - cpu) / 1e6);
        }
        if (sender >= 0) ::shutdown(sender, SHUT_RDWR);
        draining.join();
        if (sender >= 0) ::close(sender);
        if (receiver >= 0) ::close(receiver);
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        floor = {median(read), median(scale), median(convert), median(encode), median(send), true};
        tjFree(out);
        xcb_shm_detach(c, segment);
    }
    if (jpeg) tjDestroy(jpeg);
    if (shm && shm != reinterpret_cast<std::uint8_t*>(-1)) shmdt(shm);
    xcb_disconnect(c);
    return floor;
}

// "median (min–max)" of the rounds' figures.
std::string spread(std::vector<double> values, const char* format = "%.2f") {
    if (values.empty()) return "—";
    std::sort(values.begin(), values.end());
    char a[32], b[32], m[32];
    std::snprintf(m, sizeof m, format, values[values.size() / 2]);
    std::snprintf(a, sizeof a, format, values.front());
    std::snprintf(b, sizeof b, format, values.back());
    return std::string(m) + " (" + a + "–" + b + ")";
}

// Each round's figures of one process.
struct Rounds {
    std::vector<double> process, server, total, pictures;
    void add(const Figures& f) {
        if (!f.ran) return;
        process.push_back(f.processPercent);
        server.push_back(f.serverPercent);
        total.push_back(f.total());
        pictures.push_back(f.pictures);
    }
};

void print(const std::string& who, const Rounds& r) {
    if (r.total.empty()) {
        std::printf("  %-28s did not run\n", who.c_str());
        return;
    }
    std::printf("  %-28s %s %% = process %s + X server extra %s, %s pictures/s\n", who.c_str(), spread(r.total).c_str(),
                spread(r.process).c_str(), spread(r.server).c_str(), spread(r.pictures, "%.1f").c_str());
}

// "median (min–max)" of ours ÷ another, taken round by round.
std::string ratios(const std::vector<double>& ours, const std::vector<double>& other) {
    std::vector<double> r;
    for (std::size_t i = 0; i < std::min(ours.size(), other.size()); ++i)
        if (other[i] > 0) r.push_back(ours[i] / other[i]);
    return spread(r);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> programs;
    std::string compositor;
    Pinning pinning;
    bool latencyOnly = false;
    int roundCount = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--app") {
            programs.push_back(value);
        } else if (flag == "--latency-only") {
            latencyOnly = value == "yes";
        } else if (flag == "--compositor") {
            compositor = value;
        } else if (flag == "--rounds") {
            roundCount = std::max(1, std::atoi(value.c_str()));
        } else if (flag == "--pin") {
            std::vector<std::string> parts;
            std::istringstream list(value);
            for (std::string part; std::getline(list, part, ',');) parts.push_back(part);
            if (parts.size() != 4) {
                std::fprintf(stderr, "--pin needs X,P,M,B\n");
                return 2;
            }
            pinning = {parts[0], parts[1], parts[2], parts[3]};
        }
    }
    if (programs.empty()) programs.push_back(APP_PATH);
    // "ours", or with several builds "ours 1", "ours 2"… as listed.
    const auto ours = [&](std::size_t i, const char* what = "") {
        return (programs.size() == 1 ? std::string("ours") : "ours " + std::to_string(i + 1)) + what;
    };
    for (std::size_t i = 0; programs.size() > 1 && i < programs.size(); ++i)
        std::printf("%s: %s\n", ours(i).c_str(), programs[i].c_str());
    if (!pinning.bench.empty()) {
        const std::string self = "taskset -pc " + pinning.bench + " " + std::to_string(getpid()) + " >/dev/null";
        std::system(self.c_str());
    }
    const auto scratch = std::filesystem::temp_directory_path() / ("screen-vs-peers-" + std::to_string(getpid()));
    std::filesystem::create_directories(scratch);
    // A display of its own: 1920 × 1080, its number chosen by the server.
    int displayPipe[2];
    if (pipe(displayPipe) != 0) return 1;
    Child server({"Xvfb", "-displayfd", std::to_string(displayPipe[1]), "-screen", "0", "1920x1080x24", "-noreset",
                  "-nolisten", "tcp", "+extension", "Composite", "+extension", "RANDR"},
                 Child::Output::discard, pinning.server);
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
    Child windowManager({"openbox"}, Child::Output::discard, pinning.bench);
    std::this_thread::sleep_for(1s);
    std::optional<Child> compositing;
    if (!compositor.empty()) {
        std::vector<std::string> words;
        std::istringstream line(compositor);
        for (std::string word; line >> word;) words.push_back(word);
        compositing.emplace(words, Child::Output::discard, pinning.server);
        std::this_thread::sleep_for(1s);
        std::printf("compositing manager: %s; its CPU is counted with the X server's\n", compositor.c_str());
    }
    // What drawing the screen costs: the X server's CPU, and the compositing manager's when there is one.
    const auto drawing = [&] { return server.cpu() + (compositing ? compositing->cpu() : 0.0); };
    std::system("xsetroot -solid '#20324a'");

    std::printf(
        "1920x1080 display -> 1280x720 JPEG at 15/s; %lld s each, %d rounds taking turns, CPU in %% of one "
        "core as median (min–max); pinned: %s; the machine's load average (1 min) beside each content\n",
        static_cast<long long>(measured.count()), roundCount,
        pinning.server.empty() ? "no"
                               : ("X " + pinning.server + ", painter " + pinning.painter + ", measured " +
                                  pinning.measured + ", bench " + pinning.bench)
                                     .c_str());
    const std::vector<Content> contents = {
        {"small moving window (640x360 ball)", testWindow("ball", 640, 360)},
        {"full-screen changing window (SMPTE, moving)", testWindow("smpte", width, height, "horizontal-speed=8"), true},
        {"full-screen noise", testWindow("snow", width, height), true},
        {"static screen", {}},
    };
    const auto allPeers = peers();
    for (const auto& content : contents) {
        if (latencyOnly) break;
        std::optional<Child> painter;
        const int windows = viewableWindows();
        if (!content.painter.empty()) {
            painter.emplace(content.painter, Child::Output::discard, pinning.painter);
            // A busy machine can take seconds to start it.
            for (int i = 0; i < 300 && viewableWindows() <= windows; ++i) std::this_thread::sleep_for(50ms);
        }
        std::this_thread::sleep_for(1500ms);
        std::vector<Rounds> shownRounds(programs.size()), minimizedRounds(programs.size());
        std::vector<Rounds> peerRounds(allPeers.size());
        std::vector<double> floors, best, loads, baselines, redirectedBaselines;
        std::vector<Floor> floorParts;
        for (int round = 0; round < roundCount; ++round) {
            loads.push_back(loadAverage());
            // The content alone: what the X server spends without any capture.
            const double server0 = drawing();
            const auto t0 = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(2s);
            const double baseline = percentOver(drawing() - server0, std::chrono::steady_clock::now() - t0);
            baselines.push_back(baseline);
            // What keeping the windows redirected costs the server by itself: what a display capture
            // pays while our window stands over a window that changes (its pixels beneath ours).
            if (content.fullScreen) {
                xcb_connection_t* c = xcb_connect(nullptr, nullptr);
                const auto root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
                std::free(
                    xcb_request_check(c, xcb_composite_redirect_subwindows_checked(c, root,
                                                                                   XCB_COMPOSITE_REDIRECT_AUTOMATIC)));
                std::this_thread::sleep_for(300ms);
                const double redirected0 = drawing();
                const auto r0 = std::chrono::steady_clock::now();
                std::this_thread::sleep_for(2s);
                redirectedBaselines.push_back(
                    percentOver(drawing() - redirected0, std::chrono::steady_clock::now() - r0) - baseline);
                xcb_disconnect(c);  // which ends the redirection
                std::this_thread::sleep_for(300ms);
            }
            for (std::size_t k = 0; k < programs.size(); ++k) {
                OurApp app(scratch, programs[k], pinning);
                if (app.waitForScreen(30s)) {
                    std::this_thread::sleep_for(1s);
                    const auto pictures = [&] { return app.pictureCount(); };
                    shownRounds[k].add(measure(drawing, app.process(), baseline, pictures));
                    // Our window over a changing window has the X server draw that one twice: once
                    // off the screen for us, to show what lies beneath ours, and once on it.
                    const auto minimize = "for w in $(xdotool search --onlyvisible --pid " +
                                          std::to_string(app.process().pid()) +
                                          " 2>/dev/null); do xdotool windowminimize $w; done >/dev/null 2>&1";
                    const int shown = viewableWindows();
                    std::system(minimize.c_str());
                    for (int i = 0; i < 40 && viewableWindows() >= shown; ++i) std::this_thread::sleep_for(50ms);
                    if (viewableWindows() < shown) {
                        std::this_thread::sleep_for(1s);
                        minimizedRounds[k].add(measure(drawing, app.process(), baseline, pictures));
                    }
                }
            }
            double bestTotal = 1e9;
            for (std::size_t i = 0; i < allPeers.size(); ++i) {
                JPEGStream stream;
                Child peer(allPeers[i].args, Child::Output::pipe, pinning.measured);
                Reading reading(peer.output(), [&](const char* d, std::size_t n) { stream.take(d, n); });
                std::this_thread::sleep_for(1500ms);
                if (stream.count() == 0) continue;
                const auto f = measure(drawing, peer, baseline, [&] { return stream.count(); });
                peerRounds[i].add(f);
                bestTotal = std::min(bestTotal, f.total());
            }
            best.push_back(bestTotal < 1e9 ? bestTotal : 0);
            if (content.fullScreen) {
                const auto floor = measureFloor();
                if (floor.ran) floorParts.push_back(floor);
                floors.push_back(floor.ran ? floor.percent() : 0);
            }
        }
        std::printf("%s (load %s; X server for the content alone %s %%)\n", content.name, spread(loads, "%.1f").c_str(),
                    spread(baselines).c_str());
        if (!redirectedBaselines.empty())
            std::printf("  %-28s %s %% more for the X server, with no capture at all\n", "its windows redirected",
                        spread(redirectedBaselines).c_str());
        for (std::size_t k = 0; k < programs.size(); ++k) {
            print(ours(k), shownRounds[k]);
            print(ours(k, ", its window minimized"), minimizedRounds[k]);
        }
        for (std::size_t i = 0; i < allPeers.size(); ++i) print(allPeers[i].name, peerRounds[i]);
        if (!floorParts.empty()) {
            std::vector<double> read, scale, convert, encode, send;
            for (const auto& f : floorParts) {
                send.push_back(f.send);
                read.push_back(f.read);
                scale.push_back(f.scale);
                convert.push_back(f.convert);
                encode.push_back(f.encode);
            }
            std::printf(
                "  %-28s %s %% = 15/s × (SHM read of the root %s + bilinear scale %s + ARGBToJ420 %s + "
                "TurboJPEG 4:2:0 from planes %s ms)\n",
                "floor", spread(floors).c_str(), spread(read).c_str(), spread(scale).c_str(), spread(convert).c_str(),
                spread(encode).c_str());
            std::printf("  %-28s %s ms a picture, the sending thread's CPU (not in the floor)\n",
                        "send over loopback TCP", spread(send).c_str());
            for (std::size_t k = 0; k < programs.size(); ++k)
                std::printf("  %s / floor: %s, its window minimized %s (target <= 1.5 shown, <= 1.25 minimized)\n",
                            ours(k).c_str(), ratios(shownRounds[k].total, floors).c_str(),
                            ratios(minimizedRounds[k].total, floors).c_str());
        }
        for (std::size_t k = 0; k < programs.size(); ++k)
            std::printf("  %s / best peer: %s, its window minimized %s%s\n", ours(k).c_str(),
                        ratios(shownRounds[k].total, best).c_str(), ratios(minimizedRounds[k].total, best).c_str(),
                        content.painter.empty() ? " (target: ours <= 1 % on a static screen)" : "");
    }

    // The change is a window flipping its colour; beside it, for the second, a window that moves all the time.
    for (bool moving : {false, true}) {
        std::optional<Child> painter;
        if (moving) {
            const int windows = viewableWindows();
            painter.emplace(testWindow("ball", 640, 360), Child::Output::discard, pinning.painter);
            for (int i = 0; i < 300 && viewableWindows() <= windows; ++i) std::this_thread::sleep_for(50ms);
            std::this_thread::sleep_for(1s);
        }
        std::printf(
            "change on the screen -> first picture that shows it, decoded, read by its receiver, %s (load %.1f):\n",
            moving ? "beside a moving window" : "on a still screen", loadAverage());
        std::vector<std::vector<Latency>> ourRounds(programs.size());
        std::vector<std::vector<Latency>> peerLatencies(allPeers.size());
        int missed = 0;
        for (int round = 0; round < roundCount; ++round) {
            for (std::size_t k = 0; k < programs.size(); ++k) {
                Flipper flipper;  // mapped over the moving window
                OurApp app(scratch, programs[k], pinning, true);
                if (app.waitForScreen(30s)) {
                    std::this_thread::sleep_for(1500ms);
                    ourRounds[k].push_back(flips(flipper, [&] { return app.pictures(); }));
                    missed += app.missed();
                }
            }
            for (std::size_t i = 0; i < allPeers.size(); ++i) {
                Flipper flipper;
                JPEGStream stream;
                stream.keep = true;
                Child peer(allPeers[i].args, Child::Output::pipe, pinning.measured);
                Reading reading(peer.output(), [&](const char* d, std::size_t n) { stream.take(d, n); });
                std::this_thread::sleep_for(1500ms);
                peerLatencies[i].push_back(flips(flipper, [&] { return kept(stream); }));
            }
        }
        const auto line = [](const std::string& who, const std::vector<Latency>& rounds) {
            Latency all;
            for (const auto& r : rounds) {
                all.ms.insert(all.ms.end(), r.ms.begin(), r.ms.end());
                all.changes += r.changes;
            }
            std::printf("  %-28s %s\n", who.c_str(), all.text().c_str());
        };
        for (std::size_t k = 0; k < programs.size(); ++k) line(ours(k), ourRounds[k]);
        if (missed) std::printf("  (%d of our pictures replaced on the stand-in before they could be read)\n", missed);
        for (std::size_t i = 0; i < allPeers.size(); ++i) line(allPeers[i].name, peerLatencies[i]);
    }
    std::filesystem::remove_all(scratch);
    return 0;
}
