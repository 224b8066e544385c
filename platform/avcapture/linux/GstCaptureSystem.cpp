/*
 * Follows the machine's cameras and tells watchers when the list changes. One monitor thread runs
 * a PipeWire watcher process and starts the other device providers; a line from the watcher or a
 * bus message from a provider wakes its poll, and it then assembles the devices again and
 * publishes them. The discovery_ lock keeps this apart from discoveries that callers ask for. At
 * the end the monitor has to be joined before the providers are stopped, because it is the one
 * that starts them.
 */
#include "platform/avcapture/linux/GstCaptureSystem.h"

#include "platform/avcapture/linux/GstCaptureSystemImpl.h"
#include "platform/avcapture/linux/Helper.h"

#include <pthread.h>
#include <poll.h>

namespace platform::avcapture::gst {

namespace {

// A PipeWire daemon that does not answer the helper within this time lists no cameras.
constexpr std::chrono::milliseconds listerTimeout{3000};

// Runs on the thread that posts the message, so it does no more than raise the wakeup; the monitor
// does the discovery on its own thread.
GstBusSyncReply onProviderMessage(GstBus*, GstMessage* message, gpointer data) {
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_DEVICE_ADDED:
    case GST_MESSAGE_DEVICE_REMOVED:
    case GST_MESSAGE_DEVICE_CHANGED: static_cast<const Wakeup*>(data)->raise(); break;
    default: break;
    }
    return GST_BUS_DROP;
}

}  // namespace

std::optional<PipeWireSources> GstCaptureSystem::listPipeWireSources() const {
    std::string text;
    Helper::Outcome outcome = Helper::Outcome::failed;
    for (int attempt = 0; attempt < 3 && outcome == Helper::Outcome::failed; ++attempt) {
        // A failed run may have left part of a listing behind, and run only appends.
        text.clear();
        // The system going away ends a listing that is still waiting.
        outcome = Helper(pipewireLister_, {}).run(listerTimeout, text, wakeup_.fd());
    }
    // No value means not known, and the monitor then keeps its earlier sources; an empty listing
    // is a value and replaces them.
    if (outcome != Helper::Outcome::done) return std::nullopt;
    return parseListing(text);
}

GstDeviceProvider* GstCaptureSystem::startedProvider(const std::string& name) {
    MutexLock lock(providersMutex_);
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
        // Set before the start, so that a change posted while the provider starts is not missed.
        // The handler gets a bare pointer to changed_, so it must be taken off before this object
        // goes.
        gst_bus_set_sync_handler(bus.get(), onProviderMessage, &changed_, nullptr);
        if (!gst_device_provider_start(provider.get())) {
            gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
            continue;
        }
        MutexLock lock(providersMutex_);
        providers_.emplace_back(name, std::move(provider));
    }
    gst_plugin_feature_list_free(factories);
}

void GstCaptureSystem::stopProviders() {
    std::vector<std::pair<std::string, GstPtr<GstDeviceProvider>>> providers;
    {
        MutexLock lock(providersMutex_);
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
    // Order, ID and name are compared, so a change in formats alone is not reported. The first
    // list goes out even if it is empty, because reported_ is still false.
    if (reported_ && std::equal(devices.begin(), devices.end(), lastReported_.begin(), lastReported_.end(), same)) return;
    lastReported_ = devices;
    std::vector<Watcher> watchers;
    {
        MutexLock lock(watchers_);
        // Watches that are gone leave the list here, not while it is walked.
        std::erase_if(watcherList_, [](const Watcher& w) { return w.alive.expired(); });
        watchers = watcherList_;
        // Set in the same locked section as the copy: a watcher added before it is in the copy,
        // one added after it sees reported_ and is sent the known list, so none is left without a
        // first report.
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
                // Doubled before use: from 2 seconds, starts that keep failing wait 4, 8, 16, 32
                // and then 60, where 64 is cut to the maximum. A watcher that printed something
                // before it ended brings the delay back to 2.
                restartDelay = std::min(restartDelay * 2, watcherRestartMost);
                nextWatcherStart = std::chrono::steady_clock::now() + restartDelay;
            }
            pipewireChanged = true;
        }
        if (pipewireChanged || providersChanged) {
            MutexLock lock(discovery_);
            if (pipewireChanged) {
                // A listing that failed keeps what was known: nothing vanishes for a daemon's hiccup.
                if (auto listed = listPipeWireSources()) sources = std::move(*listed);
            }
            // Started only after the first listing attempt, because a listing names the providers
            // to hide. This happens once; a provider hidden by a later listing keeps running, but
            // assemble leaves it out.
            if (!providersStarted) {
                startProviders(sources.hiddenProviders);
                providersStarted = true;
            }
            // Cleared before the devices are read: a change that comes during assemble raises it
            // again and the next poll returns at once. Cleared afterwards, it would be lost.
            changed_.clear();
            pipewireChanged = providersChanged = false;
            publish(assemble(sources));
        }

        std::vector<pollfd> fds{{wakeup_.fd(), POLLIN, 0}, {changed_.fd(), POLLIN, 0}};
        if (watcher) fds.push_back({watcher->output(), POLLIN, 0});
        // Waits without limit unless a watcher is due to be started. A start time already past
        // gives 0, since a negative timeout would mean no limit.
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
            // Lines are counted, not read: "chan" stays pending until "ged" and a newline complete
            // it. The first line, "ready", counts too, so cameras that came between the listing
            // and the watcher's readiness are picked up.
            for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
                pipewireChanged = true;
            if (pending.size() > 256) pending.clear();  // no line of its is that long
        };
        if (watcher && fds.size() > 2 && fds[2].revents) readWatcher();
        if (pipewireChanged || providersChanged) {
            // Let the rest of the burst arrive, then take it in with this change.
            std::this_thread::sleep_for(settle);
            // readWatcher may drop the watcher, so the loop checks that it is still there before
            // it polls the descriptor kept here.
            pollfd more{watcher ? watcher->output() : -1, POLLIN, 0};
            while (watcher && ::poll(&more, 1, 0) > 0) readWatcher();
        }
    }
}

}  // namespace platform::avcapture::gst

namespace platform::avcapture {

std::shared_ptr<CaptureSystem> makeGstCaptureSystem(std::string pipewireLister) {
    return std::make_shared<gst::GstCaptureSystem>(std::move(pipewireLister));
}

}  // namespace platform::avcapture
