#include "platform/avcapture/linux/GstCaptureSystem.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace platform::avcapture {

namespace {

constexpr const char* errorDomain = "platform.avcapture";
constexpr GstClockTime startTimeout = 5 * GST_SECOND;
// A PipeWire daemon that does not answer the helper within this time lists no cameras.
constexpr std::chrono::milliseconds listerTimeout{3000};

struct GstUnref {
    void operator()(gpointer object) const { gst_object_unref(object); }
};
template <typename T>
using GstPtr = std::unique_ptr<T, GstUnref>;

struct CapsUnref {
    void operator()(GstCaps* caps) const { gst_caps_unref(caps); }
};
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;

std::string stringProperty(const GstStructure* props, const char* key) {
    if (!props) return {};
    const char* value = gst_structure_get_string(props, key);
    return value ? value : "";
}

// A stable name for the device: the node path that PipeWire or the kernel gives it.
std::string uniqueIDOf(const std::string& name, const GstStructure* props) {
    for (const char* key : {"device.serial", "object.path", "api.v4l2.path", "device.path", "node.name"}) {
        std::string value = stringProperty(props, key);
        if (!value.empty()) return value;
    }
    return "gst:" + name;
}

struct StructureFree {
    void operator()(GstStructure* s) const { gst_structure_free(s); }
};
using StructurePtr = std::unique_ptr<GstStructure, StructureFree>;

class GstCaptureDevice final : public CaptureDevice {
public:
    // A device from a provider in this process.
    explicit GstCaptureDevice(GstDevice* device) : device_(GST_DEVICE(gst_object_ref(device))) {
        gchar* name = gst_device_get_display_name(device);
        StructurePtr props(gst_device_get_properties(device));
        init(name ? name : "", props.get());
        g_free(name);
        caps_.reset(gst_device_get_caps(device));
    }
    // A PipeWire video source as the helper process described it; opened with pipewiresrc.
    GstCaptureDevice(std::string name, CapsPtr caps, StructurePtr props) : caps_(std::move(caps)) {
        init(std::move(name), props.get());
        target_ = stringProperty(props.get(), "object.serial");
        if (target_.empty()) target_ = stringProperty(props.get(), "node.name");
    }

    const std::string& localizedName() const override { return name_; }
    const std::string& uniqueID() const override { return id_; }
    GstCaps* caps() const { return caps_.get(); }
    // The kernel node for V4L2 cameras; empty for the others.
    const std::string& devicePath() const { return devicePath_; }
    // A new, floating source element for the device, or null.
    GstElement* createElement() const {
        if (device_) return gst_device_create_element(device_.get(), nullptr);
        GstElement* source = gst_element_factory_make("pipewiresrc", nullptr);
        if (source) g_object_set(source, "target-object", target_.c_str(), nullptr);
        return source;
    }

private:
    void init(std::string name, const GstStructure* props) {
        name_ = std::move(name);
        id_ = uniqueIDOf(name_, props);
        devicePath_ = stringProperty(props, "api.v4l2.path");
        if (devicePath_.empty() && stringProperty(props, "device.api") == "v4l2")
            devicePath_ = stringProperty(props, "device.path");
    }

    GstPtr<GstDevice> device_;
    CapsPtr caps_;
    std::string target_;
    std::string name_;
    std::string id_;
    std::string devicePath_;
};

// The device's format that a preset asks for: 1280 × 720 if offered, else the largest; raw video
// before MJPEG at the same size.
struct Format {
    bool jpeg = false;
    int width = 0;
    int height = 0;
};

bool fieldOffers(const GstStructure* s, const char* field, int value, int& largest) {
    const GValue* v = gst_structure_get_value(s, field);
    if (!v) return false;
    if (G_VALUE_HOLDS_INT(v)) {
        largest = g_value_get_int(v);
        return largest == value;
    }
    if (GST_VALUE_HOLDS_INT_RANGE(v)) {
        int lo = gst_value_get_int_range_min(v), hi = gst_value_get_int_range_max(v);
        largest = std::min(hi, field[0] == 'w' ? 1920 : 1080);
        return lo <= value && value <= hi;
    }
    return false;
}

std::optional<Format> chooseFormat(const GstCaptureDevice& device, SessionPreset preset) {
    GstCaps* caps = device.caps();
    if (!caps) return std::nullopt;
    std::optional<Format> exact, largest;
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
        const GstStructure* s = gst_caps_get_structure(caps, i);
        const bool jpeg = gst_structure_has_name(s, "image/jpeg");
        if (!jpeg && !gst_structure_has_name(s, "video/x-raw")) continue;
        int w = 0, h = 0;
        const bool offersW = fieldOffers(s, "width", 1280, w), offersH = fieldOffers(s, "height", 720, h);
        if (offersW && offersH && (!exact || (exact->jpeg && !jpeg))) exact = Format{jpeg, 1280, 720};
        long area = long(w) * h, best = largest ? long(largest->width) * largest->height : -1;
        if (w > 0 && h > 0 && (area > best || (area == best && largest->jpeg && !jpeg))) largest = Format{jpeg, w, h};
    }
    if (preset == SessionPreset::preset1280x720 && exact) return exact;
    return largest;
}

// Plays `pipeline` and waits for its first frame to reach the sink, or for a failure.
bool playAndWait(GstElement* pipeline, GstClockTime timeout) {
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) return false;
    GstPtr<GstBus> bus(gst_element_get_bus(pipeline));
    GstMessage* message = gst_bus_timed_pop_filtered(
        bus.get(), timeout, GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_ASYNC_DONE | GST_MESSAGE_EOS));
    if (!message) return false;
    const bool ok = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ASYNC_DONE;
    gst_message_unref(message);
    return ok;
}

void addAndLink(GstElement* pipeline, std::initializer_list<GstElement*> chain, bool& ok) {
    GstElement* previous = nullptr;
    for (GstElement* e : chain) {
        if (!e) {
            ok = false;
            continue;
        }
        gst_bin_add(GST_BIN(pipeline), e);
        if (previous && !gst_element_link(previous, e)) ok = false;
        previous = e;
    }
}

// Frame memory mapped for reading, kept until the last sample buffer that shows it is gone.
struct MappedSample {
    GstSample* sample = nullptr;
    GstBuffer* buffer = nullptr;
    GstMapInfo map{};
    ~MappedSample() {
        if (buffer) gst_buffer_unmap(buffer, &map);
        if (sample) gst_sample_unref(sample);
    }
};

SampleBufferRef sampleBufferFrom(GstSample* sample) {
    auto mapped = std::make_shared<MappedSample>();
    mapped->sample = sample;
    std::optional<ImageBuffer> image;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstVideoInfo info;
    if (buffer && gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) &&
        GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_BGRA && gst_buffer_map(buffer, &mapped->map, GST_MAP_READ)) {
        mapped->buffer = buffer;
        std::size_t stride = std::size_t(GST_VIDEO_INFO_PLANE_STRIDE(&info, 0));
        if (GstVideoMeta* meta = gst_buffer_get_video_meta(buffer)) stride = std::size_t(meta->stride[0]);
        const int w = GST_VIDEO_INFO_WIDTH(&info), h = GST_VIDEO_INFO_HEIGHT(&info);
        if (w > 0 && h > 0 && stride >= std::size_t(w) * 4 && mapped->map.size >= stride * std::size_t(h))
            image = ImageBuffer{mapped->map.data, w, h, stride};
    }
    return std::make_shared<const SampleBuffer>(image, std::int64_t(dispatch::hostTicks()), mapped);
}

class GstCaptureSession;

// What the streaming thread may reach: the outputs to deliver to, the error flag and whom to tell.
struct SessionShared {
    std::mutex mutex;
    std::vector<CaptureOutputRef> outputs;
    CaptureSession::RuntimeErrorHandler onError;
    std::atomic<bool> failed{false};
    // Bus messages are kept only while start waits for the first frame.
    std::atomic<bool> waiting{false};

    void report(CaptureSession::RuntimeError error) {
        CaptureSession::RuntimeErrorHandler handler;
        {
            std::lock_guard lock(mutex);
            handler = onError;
        }
        if (handler) handler(error);
    }
};

class GstCaptureSystem;

class GstCaptureSession final : public CaptureSession {
public:
    explicit GstCaptureSession(std::shared_ptr<GstCaptureSystem> system)
        : system_(std::move(system)), shared_(std::make_shared<SessionShared>()) {}
    ~GstCaptureSession() override { stopRunning(); }

    void setRuntimeErrorHandler(RuntimeErrorHandler handler) override {
        std::lock_guard lock(shared_->mutex);
        shared_->onError = std::move(handler);
    }

    void beginConfiguration() override {
        std::lock_guard lock(mutex_);
        ++configuring_;
    }
    void commitConfiguration() override {
        bool restart;
        {
            std::lock_guard lock(mutex_);
            if (configuring_ > 0) --configuring_;
            restart = configuring_ == 0 && changed_;
            if (configuring_ == 0) changed_ = false;
        }
        if (restart && isRunning()) {
            stopRunning();
            startRunning();
        }
    }
    bool canSetSessionPreset(SessionPreset) const override { return true; }
    void setSessionPreset(SessionPreset preset) override { change([&] { preset_ = preset; }); }
    SessionPreset sessionPreset() const override {
        std::lock_guard lock(mutex_);
        return preset_;
    }

    std::vector<CaptureInputRef> inputs() const override {
        std::lock_guard lock(mutex_);
        return inputs_;
    }
    bool canAddInput(const CaptureInputRef& input) override;
    void addInput(CaptureInputRef input) override {
        change([&] {
            if (std::find(inputs_.begin(), inputs_.end(), input) == inputs_.end()) inputs_.push_back(std::move(input));
        });
    }
    void removeInput(const CaptureInputRef& input) override {
        change([&] { inputs_.erase(std::remove(inputs_.begin(), inputs_.end(), input), inputs_.end()); });
    }

    std::vector<CaptureOutputRef> outputs() const override {
        std::lock_guard lock(shared_->mutex);
        return shared_->outputs;
    }
    bool canAddOutput(const CaptureOutputRef& output) override {
        std::lock_guard lock(shared_->mutex);
        return output && shared_->outputs.empty();
    }
    void addOutput(CaptureOutputRef output) override {
        change([&] {
            std::lock_guard lock(shared_->mutex);
            auto& outs = shared_->outputs;
            if (std::find(outs.begin(), outs.end(), output) == outs.end()) outs.push_back(std::move(output));
        });
    }
    void removeOutput(const CaptureOutputRef& output) override {
        change([&] {
            std::lock_guard lock(shared_->mutex);
            auto& outs = shared_->outputs;
            outs.erase(std::remove(outs.begin(), outs.end(), output), outs.end());
        });
    }

    bool isRunning() const override {
        std::lock_guard lock(runMutex_);
        return pipeline_ && !shared_->failed;
    }
    void startRunning() override;
    void stopRunning() override;

private:
    // Builds and plays the pipeline; false when it does not deliver a first frame.
    bool start();
    template <typename F>
    void change(F&& f) {
        std::lock_guard lock(mutex_);
        f();
        changed_ = true;
    }

    std::shared_ptr<GstCaptureSystem> system_;
    std::shared_ptr<SessionShared> shared_;
    mutable std::mutex mutex_;
    int configuring_ = 0;
    bool changed_ = false;
    SessionPreset preset_ = SessionPreset::high;
    std::vector<CaptureInputRef> inputs_;

    mutable std::mutex runMutex_;
    GstPtr<GstElement> pipeline_;
};

// A child process with its stdout on a pipe, killed and reaped when destroyed.
class Helper {
public:
    enum class Outcome { done, failed, hung };

    Helper(const std::string& path, std::vector<std::string> args) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        args.insert(args.begin(), path);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        out_ = out[0];
    }
    ~Helper() {
        if (out_ >= 0) ::close(out_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    int output() const { return out_; }
    bool started() const { return pid_ > 0 && out_ >= 0; }

    // Everything it prints until it exits (done when it exits normally), within `timeout`; given
    // up early (as hung) once `cancel` is readable.
    Outcome run(std::chrono::milliseconds timeout, std::string& text, int cancel = -1) {
        if (!started()) return Outcome::failed;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return Outcome::hung;
            pollfd watch[] = {{out_, POLLIN, 0}, {cancel, POLLIN, 0}};
            const int ready = ::poll(watch, cancel >= 0 ? 2 : 1, int(left.count()));
            if (ready < 0 && errno != EINTR) return Outcome::failed;
            if (ready <= 0) continue;
            if (cancel >= 0 && watch[1].revents) return Outcome::hung;
            char chunk[4096];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            // A listing is a few lines per camera; more than this is no listing.
            if (text.size() + std::size_t(n) > maxListing) return Outcome::failed;
            text.append(chunk, std::size_t(n));
        }
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) return Outcome::failed;
        pid_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Outcome::done : Outcome::failed;
    }

private:
    static constexpr std::size_t maxListing = 4 << 20;
    pid_t pid_ = -1;
    int out_ = -1;
};

std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
        fields.push_back(line.substr(start, tab - start));
    fields.push_back(line.substr(start));
    return fields;
}

// An eventfd that one thread raises and another waits on.
class Wakeup {
public:
    Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Wakeup() {
        if (fd_ >= 0) ::close(fd_);
    }
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;
    void raise() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
    }
    void clear() const {
        std::uint64_t count;
        [[maybe_unused]] ssize_t n = ::read(fd_, &count, sizeof count);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

class GstCaptureSystem final : public CaptureSystem, public std::enable_shared_from_this<GstCaptureSystem> {
public:
    explicit GstCaptureSystem(std::string pipewireLister) : pipewireLister_(std::move(pipewireLister)) {
        gst_init(nullptr, nullptr);
    }
    ~GstCaptureSystem() override {
        if (monitor_.joinable()) {
            stopping_ = true;
            wakeup_.raise();
            monitor_.join();
        }
        stopProviders();
    }

    // What GstDeviceMonitor with a Video/Source filter lists, provider by provider in rank order,
    // except that GStreamer's PipeWire provider is asked in a helper process (see PipeWireCameras.cpp).
    std::vector<CaptureDeviceRef> discoverVideoDevices() override {
        std::lock_guard lock(discovery_);
        return assemble(hasPipeWireProvider() ? listPipeWireSources().value_or(PipeWireSources{}) : PipeWireSources{});
    }

    std::unique_ptr<DeviceWatch> watchVideoDevices(std::shared_ptr<dispatch::Queue> queue, OnDevices onDevices) override {
        auto watch = std::make_unique<Watch>();
        Watcher watcher{std::move(queue), std::make_shared<OnDevices>(std::move(onDevices)), watch->alive};
        std::lock_guard lock(watchers_);
        watcherList_.push_back(watcher);
        if (!monitor_.joinable())
            monitor_ = std::thread([this] { monitor(); });
        else if (reported_)
            report(watcher, known());
        return watch;
    }

    // Camera permission on Linux is the right to open the device node; PipeWire cameras are
    // listed only to clients that may use them. Asked on a thread of its own: it discovers.
    void requestAccessForVideo(std::function<void(bool)> completion) override {
        std::thread([self = shared_from_this(), completion = std::move(completion)] {
            const bool granted = self->accessGranted();
            if (completion) completion(granted);
        }).detach();
    }

    std::shared_ptr<CaptureSession> makeSession() override {
        return std::make_shared<GstCaptureSession>(shared_from_this());
    }

    std::variant<CaptureInputRef, Error> makeDeviceInput(const CaptureDeviceRef& device) override {
        auto* gstDevice = dynamic_cast<const GstCaptureDevice*>(device.get());
        if (!gstDevice) return Error(errorDomain, 1, "This camera can't be used: it isn't a capture device.");
        GstElement* element = gstDevice->createElement();
        if (!element)
            return Error(errorDomain, 2, "The camera “" + device->localizedName() + "” can't be opened.");
        gst_object_unref(gst_object_ref_sink(element));
        if (!chooseFormat(*gstDevice, SessionPreset::high))
            return Error(errorDomain, 3, "The camera “" + device->localizedName() + "” offers no video format that can be used.");
        return std::make_shared<CaptureDeviceInput>(device);
    }

    // Whether the device is among those last discovered. Whether it can deliver a frame now (nobody
    // holds it) shows when the session starts, on the session's queue.
    bool devicePresent(const CaptureDevice& device) {
        const auto devices = known();
        return std::any_of(devices.begin(), devices.end(), [&](const auto& d) { return d->uniqueID() == device.uniqueID(); });
    }

private:
    static constexpr const char* pipewireProvider = "pipewiredeviceprovider";
    // Changes come in bursts (a node and its ports): one discovery once they settle.
    static constexpr std::chrono::milliseconds settle{150};
    // A watcher that ends is started again after this, twice as long each time it ended without a
    // word (no PipeWire daemon to talk to), up to a minute.
    static constexpr std::chrono::seconds watcherRestart{2};
    static constexpr std::chrono::seconds watcherRestartMost{60};

    struct PipeWireSources {
        std::vector<CaptureDeviceRef> devices;
        std::vector<std::string> hiddenProviders;
    };
    struct Watch final : DeviceWatch {
        std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    };
    struct Watcher {
        std::shared_ptr<dispatch::Queue> queue;
        std::shared_ptr<OnDevices> onDevices;
        std::weak_ptr<bool> alive;
    };

    static void report(const Watcher& watcher, std::vector<CaptureDeviceRef> devices) {
        watcher.queue->async([watcher, devices = std::move(devices)] {
            if (watcher.alive.lock()) (*watcher.onDevices)(devices);
        });
    }

    static bool hasPipeWireProvider() {
        GstPtr<GstDeviceProviderFactory> factory(gst_device_provider_factory_find(pipewireProvider));
        return factory != nullptr;
    }

    std::vector<CaptureDeviceRef> known() {
        std::lock_guard lock(knownMutex_);
        return known_;
    }

    bool accessGranted() {
        // While the monitor runs, the devices it found; the first list may still be coming.
        bool monitoring;
        {
            std::lock_guard lock(watchers_);
            monitoring = monitor_.joinable();
        }
        for (const auto& device : monitoring ? known() : discoverVideoDevices()) {
            const auto& path = static_cast<const GstCaptureDevice&>(*device).devicePath();
            if (path.empty()) return true;
            int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ::close(fd);
                return true;
            }
            if (errno == EACCES || errno == EPERM) return false;
        }
        return true;
    }

    // The devices of every Video/Source provider in rank order, PipeWire's from `pipewire`. A
    // provider the monitor started answers from the list it keeps; the others are probed.
    std::vector<CaptureDeviceRef> assemble(const PipeWireSources& pipewire) {
        std::vector<CaptureDeviceRef> devices;
        GList* factories = gst_device_provider_factory_list_get_device_providers(GstRank(GST_RANK_NONE + 1));
        const auto& hidden = pipewire.hiddenProviders;
        for (GList* f = factories; f; f = f->next) {
            auto* factory = GST_DEVICE_PROVIDER_FACTORY(f->data);
            const std::string name = GST_OBJECT_NAME(factory);
            if (name == pipewireProvider) {
                devices.insert(devices.end(), pipewire.devices.begin(), pipewire.devices.end());
                continue;
            }
            if (std::find(hidden.begin(), hidden.end(), name) != hidden.end()) continue;
            if (!gst_device_provider_factory_has_classes(factory, "Video/Source")) continue;
            GstPtr<GstDeviceProvider> provider(startedProvider(name));
            if (!provider) provider.reset(gst_device_provider_factory_get(factory));
            if (!provider) continue;
            GList* list = gst_device_provider_get_devices(provider.get());
            for (GList* l = list; l; l = l->next)
                if (gst_device_has_classes(GST_DEVICE(l->data), "Video/Source"))
                    devices.push_back(std::make_shared<GstCaptureDevice>(GST_DEVICE(l->data)));
            g_list_free_full(list, gst_object_unref);
        }
        gst_plugin_feature_list_free(factories);
        std::lock_guard lock(knownMutex_);
        known_ = devices;
        return devices;
    }

    // A helper that crashes is asked again (twice at most); one that can't be run lists none, and
    // one that hangs is not asked again now: it would only hang again.
    std::optional<PipeWireSources> listPipeWireSources() const;

    // The monitor's thread ("quillory.mac.devices"): discovers, then follows the in-process
    // providers' bus messages and the PipeWire watcher's reports, rediscovering on each change.
    void monitor();
    void startProviders(const std::vector<std::string>& hidden);
    void stopProviders();
    GstDeviceProvider* startedProvider(const std::string& name);
    void publish(std::vector<CaptureDeviceRef> devices);

    std::string pipewireLister_;
    std::mutex discovery_;  // one discovery at a time

    std::mutex knownMutex_;
    std::vector<CaptureDeviceRef> known_;

    std::mutex watchers_;
    std::vector<Watcher> watcherList_;
    std::atomic<bool> reported_{false};
    std::vector<CaptureDeviceRef> lastReported_;  // monitor thread only

    std::mutex providersMutex_;
    std::vector<std::pair<std::string, GstPtr<GstDeviceProvider>>> providers_;
    Wakeup wakeup_;    // a provider's bus spoke, or the system is going
    Wakeup changed_;   // raised by the providers' bus handlers
    std::atomic<bool> stopping_{false};
    std::thread monitor_;
};

std::optional<GstCaptureSystem::PipeWireSources> GstCaptureSystem::listPipeWireSources() const {
    std::string text;
    Helper::Outcome outcome = Helper::Outcome::failed;
    for (int attempt = 0; attempt < 3 && outcome == Helper::Outcome::failed; ++attempt) {
        text.clear();
        // The system going away ends a listing that is still waiting.
        outcome = Helper(pipewireLister_, {}).run(listerTimeout, text, wakeup_.fd());
    }
    if (outcome != Helper::Outcome::done) return std::nullopt;
    PipeWireSources found;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const auto fields = splitTabs(text.substr(start, end - start));
        if (fields.size() == 2 && fields[0] == "hides") {
            found.hiddenProviders.push_back(fields[1]);
        } else if (fields.size() == 4 && fields[0] == "device") {
            CapsPtr caps(gst_caps_from_string(fields[2].c_str()));
            StructurePtr props(gst_structure_from_string(fields[3].c_str(), nullptr));
            found.devices.push_back(std::make_shared<GstCaptureDevice>(fields[1], std::move(caps), std::move(props)));
        }
    }
    return found;
}

GstBusSyncReply onProviderMessage(GstBus*, GstMessage* message, gpointer data) {
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_DEVICE_ADDED:
    case GST_MESSAGE_DEVICE_REMOVED:
    case GST_MESSAGE_DEVICE_CHANGED: static_cast<const Wakeup*>(data)->raise(); break;
    default: break;
    }
    return GST_BUS_DROP;
}

GstDeviceProvider* GstCaptureSystem::startedProvider(const std::string& name) {
    std::lock_guard lock(providersMutex_);
    for (auto& [n, provider] : providers_)
        if (n == name) return GST_DEVICE_PROVIDER(gst_object_ref(provider.get()));
    return nullptr;
}

void GstCaptureSystem::startProviders(const std::vector<std::string>& hidden) {
    GList* factories = gst_device_provider_factory_list_get_device_providers(GstRank(GST_RANK_NONE + 1));
    for (GList* f = factories; f; f = f->next) {
        auto* factory = GST_DEVICE_PROVIDER_FACTORY(f->data);
        const std::string name = GST_OBJECT_NAME(factory);
        // PipeWire's provider stays out of this process; the watcher follows PipeWire instead.
        if (name == pipewireProvider || std::find(hidden.begin(), hidden.end(), name) != hidden.end()) continue;
        if (!gst_device_provider_factory_has_classes(factory, "Video/Source") || startedProvider(name)) continue;
        GstPtr<GstDeviceProvider> provider(gst_device_provider_factory_get(factory));
        if (!provider) continue;
        GstPtr<GstBus> bus(gst_device_provider_get_bus(provider.get()));
        gst_bus_set_sync_handler(bus.get(), onProviderMessage, &changed_, nullptr);
        if (!gst_device_provider_start(provider.get())) {
            gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
            continue;
        }
        std::lock_guard lock(providersMutex_);
        providers_.emplace_back(name, std::move(provider));
    }
    gst_plugin_feature_list_free(factories);
}

void GstCaptureSystem::stopProviders() {
    std::vector<std::pair<std::string, GstPtr<GstDeviceProvider>>> providers;
    {
        std::lock_guard lock(providersMutex_);
        providers.swap(providers_);
    }
    for (auto& [name, provider] : providers) {
        gst_device_provider_stop(provider.get());
        GstPtr<GstBus> bus(gst_device_provider_get_bus(provider.get()));
        gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
    }
}

void GstCaptureSystem::publish(std::vector<CaptureDeviceRef> devices) {
    auto same = [](const CaptureDeviceRef& a, const CaptureDeviceRef& b) {
        return a->uniqueID() == b->uniqueID() && a->localizedName() == b->localizedName();
    };
    if (reported_ && std::equal(devices.begin(), devices.end(), lastReported_.begin(), lastReported_.end(), same)) return;
    lastReported_ = devices;
    std::vector<Watcher> watchers;
    {
        std::lock_guard lock(watchers_);
        // Watches that are gone leave the list here, not while it is walked.
        std::erase_if(watcherList_, [](const Watcher& w) { return w.alive.expired(); });
        watchers = watcherList_;
        reported_ = true;
    }
    for (const auto& watcher : watchers) report(watcher, devices);
}

void GstCaptureSystem::monitor() {
    pthread_setname_np(pthread_self(), "quillory.mac.dev");
    const bool pipewire = hasPipeWireProvider();
    PipeWireSources sources;
    std::unique_ptr<Helper> watcher;
    std::string pending;  // the watcher's unfinished line
    auto nextWatcherStart = std::chrono::steady_clock::now();
    std::chrono::seconds restartDelay = watcherRestart;
    bool watcherSpoke = false;
    bool pipewireChanged = pipewire, providersChanged = true, providersStarted = false;

    while (!stopping_) {
        if (pipewire && !watcher && std::chrono::steady_clock::now() >= nextWatcherStart) {
            // It reports every video node that comes or goes; a change it could not see while it
            // was away is caught by listing again once it is back.
            watcher = std::make_unique<Helper>(pipewireLister_, std::vector<std::string>{"--watch"});
            watcherSpoke = false;
            if (!watcher->started()) {
                watcher.reset();
                restartDelay = std::min(restartDelay * 2, watcherRestartMost);
                nextWatcherStart = std::chrono::steady_clock::now() + restartDelay;
            }
            pipewireChanged = true;
        }
        if (pipewireChanged || providersChanged) {
            std::lock_guard lock(discovery_);
            if (pipewireChanged) {
                // A listing that failed keeps what was known: nothing vanishes for a daemon's hiccup.
                if (auto listed = listPipeWireSources()) sources = std::move(*listed);
            }
            if (!providersStarted) {
                startProviders(sources.hiddenProviders);
                providersStarted = true;
            }
            changed_.clear();
            pipewireChanged = providersChanged = false;
            publish(assemble(sources));
        }

        std::vector<pollfd> fds{{wakeup_.fd(), POLLIN, 0}, {changed_.fd(), POLLIN, 0}};
        if (watcher) fds.push_back({watcher->output(), POLLIN, 0});
        int timeout = -1;
        if (pipewire && !watcher)
            timeout = int(std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                nextWatcherStart - std::chrono::steady_clock::now()).count()));
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
        if (stopping_) break;
        if (fds[1].revents) providersChanged = true;
        // Each line the watcher prints is a change; an end means PipeWire went away.
        auto readWatcher = [&] {
            char chunk[512];
            const ssize_t n = ::read(watcher->output(), chunk, sizeof chunk);
            if (n <= 0) {
                watcher.reset();  // started again shortly
                pending.clear();
                restartDelay = watcherSpoke ? watcherRestart : std::min(restartDelay * 2, watcherRestartMost);
                nextWatcherStart = std::chrono::steady_clock::now() + restartDelay;
                return;
            }
            watcherSpoke = true;
            pending.append(chunk, std::size_t(n));
            for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
                pipewireChanged = true;
            if (pending.size() > 256) pending.clear();  // no line of its is that long
        };
        if (watcher && fds.size() > 2 && fds[2].revents) readWatcher();
        if (pipewireChanged || providersChanged) {
            // Let the rest of the burst arrive, then take it in with this change.
            std::this_thread::sleep_for(settle);
            pollfd more{watcher ? watcher->output() : -1, POLLIN, 0};
            while (watcher && ::poll(&more, 1, 0) > 0) readWatcher();
        }
    }
}

bool GstCaptureSession::canAddInput(const CaptureInputRef& input) {
    if (!input) return false;
    {
        std::lock_guard lock(mutex_);
        if (!inputs_.empty()) return false;
    }
    auto device = std::dynamic_pointer_cast<const GstCaptureDevice>(input->device());
    return device && system_->devicePresent(*device);
}

GstFlowReturn onNewSample(GstAppSink* sink, gpointer data) {
    auto* shared = static_cast<SessionShared*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_OK;
    SampleBufferRef buffer = sampleBufferFrom(sample);
    std::vector<CaptureOutputRef> outputs;
    {
        std::lock_guard lock(shared->mutex);
        outputs = shared->outputs;
    }
    for (const auto& output : outputs) output->deliver(buffer);
    return GST_FLOW_OK;
}

GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data) {
    auto* shared = static_cast<SessionShared*>(data);
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
        // Once running, the first error or end of stream means the device stopped; while starting,
        // startRunning itself reports it.
        const bool first = !shared->failed.exchange(true);
        if (first && !shared->waiting) shared->report(CaptureSession::RuntimeError::deviceStopped);
    }
    return shared->waiting ? GST_BUS_PASS : GST_BUS_DROP;
}

void GstCaptureSession::startRunning() {
    if (!start()) shared_->report(RuntimeError::couldNotStart);
}

bool GstCaptureSession::start() {
    std::lock_guard run(runMutex_);
    if (pipeline_ && !shared_->failed) return true;
    if (pipeline_) {
        // It failed while running (the camera went away): start afresh.
        gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
        pipeline_.reset();
    }
    CaptureInputRef input;
    SessionPreset preset;
    {
        std::lock_guard lock(mutex_);
        if (inputs_.empty()) return false;
        input = inputs_.front();
        preset = preset_;
    }
    auto* device = dynamic_cast<const GstCaptureDevice*>(input->device().get());
    std::optional<Format> format = device ? chooseFormat(*device, preset) : std::nullopt;
    if (!format) return false;

    GstPtr<GstElement> pipeline(gst_pipeline_new("capture"));
    GstElement* source = device->createElement();
    GstElement* deviceCaps = gst_element_factory_make("capsfilter", nullptr);
    GstElement* decode = format->jpeg ? gst_element_factory_make("jpegdec", nullptr) : nullptr;
    GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
    GstElement* scale = gst_element_factory_make("videoscale", nullptr);
    GstElement* bgra = gst_element_factory_make("capsfilter", nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    bool ok = true;
    if (deviceCaps) {
        CapsPtr caps(gst_caps_new_simple(format->jpeg ? "image/jpeg" : "video/x-raw", "width", G_TYPE_INT,
                                         format->width, "height", G_TYPE_INT, format->height, nullptr));
        g_object_set(deviceCaps, "caps", caps.get(), nullptr);
    }
    if (bgra) {
        CapsPtr caps(gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRA", "width", G_TYPE_INT,
                                         format->width, "height", G_TYPE_INT, format->height, nullptr));
        g_object_set(bgra, "caps", caps.get(), nullptr);
    }
    if (sink) {
        // Late frames are dropped here: the sink keeps only the newest one.
        g_object_set(sink, "drop", TRUE, "max-buffers", 1u, "sync", FALSE, nullptr);
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = onNewSample;
        // The pipeline never outlives the session, so the shared state outlives every callback.
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, shared_.get(), nullptr);
    }
    if (format->jpeg)
        addAndLink(pipeline.get(), {source, deviceCaps, decode, convert, scale, bgra, sink}, ok);
    else
        addAndLink(pipeline.get(), {source, deviceCaps, convert, scale, bgra, sink}, ok);
    shared_->failed = false;
    GstPtr<GstBus> bus(gst_element_get_bus(pipeline.get()));
    gst_bus_set_sync_handler(bus.get(), onBusMessage, shared_.get(), nullptr);
    shared_->waiting = true;
    ok = ok && playAndWait(pipeline.get(), startTimeout);
    shared_->waiting = false;
    if (!ok) {
        gst_element_set_state(pipeline.get(), GST_STATE_NULL);
        return false;
    }
    pipeline_ = std::move(pipeline);
    // It may have failed between its first frame and the end of the wait.
    if (shared_->failed) shared_->report(RuntimeError::deviceStopped);
    return true;
}

void GstCaptureSession::stopRunning() {
    std::lock_guard run(runMutex_);
    if (!pipeline_) return;
    gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    pipeline_.reset();
    for (const auto& output : outputs()) output->discardPending();
}

}  // namespace

std::string pipewireCamerasPath() {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const fs::path installed = exe.parent_path().parent_path() / QUILLORY_INSTALL_LIBEXECDIR / "quillory" / "quillory-pipewire-cameras";
        if (fs::exists(installed, ec)) return installed.string();
    }
    return QUILLORY_PIPEWIRE_CAMERAS_BUILT;
}

std::shared_ptr<CaptureSystem> makeGstCaptureSystem(std::string pipewireLister) {
    return std::make_shared<GstCaptureSystem>(std::move(pipewireLister));
}

}  // namespace platform::avcapture
