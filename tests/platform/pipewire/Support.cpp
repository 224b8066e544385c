/*
 * Drives a PipeWire camera from the client side: it starts and stops daemons, pulls frames through
 * a GStreamer pipeline and lists video devices. Consumer builds its pipeline in the constructor,
 * next() copies one sample at a time out of it, and waitFor() feeds those copies to a predicate
 * such as isPlaceholder or isFed. Device names come from listVideoSources, which videoSourceNames
 * reaches through a helper process and retries when that process fails. Waits here check a
 * steady-clock deadline between attempts, so a slow attempt can overrun the timeout.
 */
#include "Support.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

using platform::ChildProcess;

namespace quillory::test {

namespace {

// A plain integer rather than a time_point: 2 s and 5 ns become 2000000005.
std::uint64_t monotonicNanos() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::uint64_t(now.tv_sec) * 1'000'000'000u + std::uint64_t(now.tv_nsec);
}

// Both Consumer and listVideoSources come through here, in whichever order a program uses them.
void initGstreamer() {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// Whether `done` holds within `timeout`, asked every 20 ms.
template <typename Condition>
bool pollUntil(Condition done, std::chrono::milliseconds timeout) {
    // The condition is asked before the clock is looked at, so even a zero timeout gets one try.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

// `exec` lets the server take the shell's place, so a signal to the child reaches the server
// itself. The name is pasted into the command line unquoted and may therefore carry arguments.
ChildProcess daemon(const std::string& name, std::map<std::string, std::string> environment) {
    return ChildProcess({"sh", "-c", "exec " + name + " >/dev/null 2>&1"}, {.environment = std::move(environment)});
}

bool stopSandboxPipeWire(std::chrono::milliseconds timeout) {
    const char* variable = std::getenv("QUILLORY_PIPEWIRE_PID");
    if (!variable) return false;
    const pid_t pid = std::atoi(variable);
    if (::kill(pid, SIGTERM) != 0) return false;
    // The sandbox script reaps it only at the end: until then it lingers as a zombie.
    auto exited = [&] {
        // No readable stat entry means the process is gone altogether, which counts as exited too.
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return true;
        // The command name stands in parentheses and may itself hold spaces or ')', so the search
        // runs from the end. In "812 (pipewire) Z 1" the state letter is two characters after the
        // last ')'.
        const auto close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
    };
    return pollUntil(exited, timeout);
}

bool waitForPipeWire(std::chrono::milliseconds timeout) {
    // Each try is a fresh pw-cli process, whose exit status is 0 once it could query the daemon's
    // object 0.
    return pollUntil([] { return std::system("pw-cli info 0 >/dev/null 2>&1") == 0; }, timeout);
}

std::string buildPath(const std::string& relative) {
    const char* build = std::getenv("QUILLORY_BUILD_DIR");
    return std::string(build ? build : QUILLORY_DEFAULT_BUILD_DIR) + "/" + relative;
}

std::string publisherPath() { return buildPath("tests/platform/pipewire/quillory-pipewire-publisher"); }

std::uint64_t Consumer::Frame::number() const {
    std::uint64_t value = 0;
    // A frame whose picture could not be mapped has no pixels and reports 0, the same as a real
    // frame number 0.
    if (pixels.size() >= 8) std::memcpy(&value, pixels.data(), 8);
    return value;
}

std::uint64_t Consumer::Frame::sentTicks() const {
    std::uint64_t value = 0;
    if (pixels.size() >= 16) std::memcpy(&value, pixels.data() + 8, 8);
    return value;
}

std::uint32_t Consumer::Frame::pixel(std::uint32_t x, std::uint32_t y) const {
    // At width 1280, pixel (100, 100) starts at byte (100 * 1280 + 100) * 4 = 512400. Only the end
    // of the buffer is checked: an x beyond the width reads from the next row.
    const std::size_t at = (std::size_t(y) * width + x) * 4;
    if (at + 4 > pixels.size()) return 0;
    return bgra(pixels[at], pixels[at + 1], pixels[at + 2], pixels[at + 3]);
}

bool isPlaceholder(const Consumer::Frame& frame) {
    if (frame.pixel(4, 4) != placeholderBackground || frame.pixel(1275, 715) != placeholderBackground) return false;
    // One pure white pixel anywhere along the row is enough, so the title's exact position and its
    // softened edges don't matter.
    for (std::uint32_t x = 0; x < frame.width; ++x)
        if (frame.pixel(x, 335) == bgra(0xFF, 0xFF, 0xFF)) return true;
    return false;
}

bool isFed(const Consumer::Frame& frame) {
    // The comparison is exact, and (1279, 719) is the last pixel of a 1280 × 720 picture, so a
    // partly filled one fails.
    return frame.pixel(100, 100) == fedColour && frame.pixel(1279, 719) == fedColour &&
           frame.pixel(640, 360) == fedColour;
}

std::optional<Consumer::Frame> waitFor(Consumer& consumer, bool (*wanted)(const Consumer::Frame&),
                                       std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Frames that are not wanted are consumed and lost to later calls.
    while (std::chrono::steady_clock::now() < deadline)
        if (auto frame = consumer.next(std::chrono::seconds(1)); frame && wanted(*frame)) return frame;
    return std::nullopt;
}

struct Consumer::Impl {
    GstElement* pipeline = nullptr;
    GstElement* sink = nullptr;
};

Consumer::Consumer(const std::string& target, std::uint32_t width, std::uint32_t height)
    : impl_(std::make_unique<Impl>()) {
    initGstreamer();
    // Nothing in this pipeline converts, so the camera itself must offer BGRA at this size. With
    // sync=false frames come out on arrival instead of at their timestamps; a reader more than 8
    // frames behind loses the oldest and sees gaps in number().
    const std::string description = "pipewiresrc target-object=" + target + " ! video/x-raw,format=BGRA,width=" +
                                    std::to_string(width) + ",height=" + std::to_string(height) +
                                    " ! appsink name=sink sync=false max-buffers=8 drop=true";
    GError* error = nullptr;
    impl_->pipeline = gst_parse_launch(description.c_str(), &error);
    // GStreamer can report an error and still return a pipeline, so only a null pipeline ends the
    // construction.
    if (error) {
        std::fprintf(stderr, "pipeline: %s\n", error->message);
        g_error_free(error);
    }
    if (!impl_->pipeline) return;
    // This returns a reference of our own, which the destructor gives back.
    impl_->sink = gst_bin_get_by_name(GST_BIN(impl_->pipeline), "sink");
    // A state change still in progress counts as started; a missing camera may show only as next()
    // timing out.
    started_ = impl_->sink && gst_element_set_state(impl_->pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
}

Consumer::~Consumer() {
    if (impl_->pipeline) {
        // An element must be in the NULL state before its last reference goes; this also stops the
        // streaming threads.
        gst_element_set_state(impl_->pipeline, GST_STATE_NULL);
        if (impl_->sink) gst_object_unref(impl_->sink);
        gst_object_unref(impl_->pipeline);
    }
}

std::optional<Consumer::Frame> Consumer::next(std::chrono::milliseconds timeout, bool keepPixels) {
    if (!started_) return std::nullopt;
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(impl_->sink), GstClockTime(timeout.count()) * GST_MSECOND);
    if (!sample) return std::nullopt;
    Frame frame;
    // Taken before the copy below, so that copying does not count as latency.
    frame.arrival = std::chrono::steady_clock::now();
    frame.arrivalTicks = monotonicNanos();
    GstVideoInfo info;
    GstVideoFrame video;
    // If this fails, the caller still gets a frame, with its arrival times but zero size and no
    // pixels.
    if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) &&
        gst_video_frame_map(&video, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) {
        frame.width = std::uint32_t(GST_VIDEO_FRAME_WIDTH(&video));
        frame.height = std::uint32_t(GST_VIDEO_FRAME_HEIGHT(&video));
        const auto* data = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&video, 0));
        const std::size_t stride = std::size_t(GST_VIDEO_FRAME_PLANE_STRIDE(&video, 0));
        const std::size_t row = std::size_t(frame.width) * 4;
        const std::uint32_t rows = keepPixels ? frame.height : 1;
        // Without keepPixels only the first 16 bytes are copied: exactly what number() and
        // sentTicks() read.
        frame.pixels.resize(keepPixels ? row * rows : 16);
        // Source rows may be padded: at width 1280 a row is 5120 bytes, and with a stride of 5376
        // the last 256 of each are left out.
        for (std::uint32_t y = 0; y < rows; ++y)
            std::memcpy(frame.pixels.data() + y * row, data + y * stride, keepPixels ? row : 16);
        gst_video_frame_unmap(&video);
    }
    gst_sample_unref(sample);
    return frame;
}

std::vector<std::string> videoSourceNames(const std::string& wanted, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::string> names;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        ChildProcess lister({buildPath("tests/platform/pipewire/quillory-video-sources"), wanted,
                             std::to_string(std::max<long>(left.count(), 0))});
        // Drops what a crashed earlier attempt printed, so names never appear twice.
        names.clear();
        while (auto name = lister.readLine(left + std::chrono::seconds(5))) names.push_back(*name);
        // The device provider of GStreamer's PipeWire plugin (0.3.65) now and then aborts with a
        // corrupted heap while it enumerates: ask again, in a fresh process.
        const bool crashed = lister.stop() != 0;
        // A clean exit is final even without the wanted name, as the helper has then used up its
        // time. A crash after printing that name does no harm.
        if (!crashed || std::find(names.begin(), names.end(), wanted) != names.end()) return names;
        if (std::chrono::steady_clock::now() >= deadline) return names;
    }
}

std::vector<std::string> listVideoSources(const std::string& wanted, std::chrono::milliseconds timeout) {
    initGstreamer();
    GstDeviceMonitor* monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, "Video/Source", nullptr);
    std::vector<std::string> names;
    if (!gst_device_monitor_start(monitor)) {
        gst_object_unref(monitor);
        return names;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Every round lists afresh, so a device that has since vanished is not reported.
        names.clear();
        GList* devices = gst_device_monitor_get_devices(monitor);
        for (GList* item = devices; item; item = item->next) {
            auto* device = GST_DEVICE(item->data);
            if (!gst_device_has_classes(device, "Video/Source")) continue;
            gchar* name = gst_device_get_display_name(device);
            names.emplace_back(name ? name : "");
            g_free(name);
        }
        // Frees the list together with the device references it holds.
        g_list_free_full(devices, gst_object_unref);
        if (std::find(names.begin(), names.end(), wanted) != names.end()) break;
        // When time is up, the devices found in this last round are still returned.
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    gst_device_monitor_stop(monitor);
    gst_object_unref(monitor);
    return names;
}

}  // namespace quillory::test
