// quillory-pipewire-cameras: prints the PipeWire video sources that GStreamer's PipeWire device
// provider finds, for GstCaptureSystem, which asks in this short-lived process of its own: that
// provider (0.3.65) corrupts the heap of the process that uses it now and then, and hangs next to
// a running pipewiresrc. Only its probe is used here: its start/stop is where the double free lies.
// Output, one line each, fields separated by tabs:
//   device <display name> <caps> <properties>   (caps and properties in GStreamer's text form)
//   hides <provider name>                        (providers whose devices PipeWire already offers)
//
// With --watch it stays, follows PipeWire's registry itself (no GStreamer) and prints "ready" once
// it has seen what is there, then "changed" whenever a video node comes or goes; it ends when the
// connection to PipeWire does, or when its parent does.
#include <gst/gst.h>
#include <pipewire/pipewire.h>

#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

namespace {

// Tabs and newlines would break the line format; GStreamer's text forms escape them anyway.
std::string field(const char* text) {
    std::string value = text ? text : "";
    for (char& c : value)
        if (c == '\t' || c == '\n') c = ' ';
    return value;
}

struct Registry {
    pw_main_loop* loop = nullptr;
    std::set<std::uint32_t> videoNodes;
    bool ready = false;
    int syncSeq = 0;
};

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t, const spa_dict* props) {
    auto* registry = static_cast<Registry*>(data);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0 || !props) return;
    const char* mediaClass = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
    if (!mediaClass || std::strncmp(mediaClass, "Video/", 6) != 0) return;
    registry->videoNodes.insert(id);
    if (registry->ready) say("changed");
}

void onGlobalRemove(void* data, std::uint32_t id) {
    auto* registry = static_cast<Registry*>(data);
    if (registry->videoNodes.erase(id) && registry->ready) say("changed");
}

void onDone(void* data, std::uint32_t id, int seq) {
    auto* registry = static_cast<Registry*>(data);
    if (id != PW_ID_CORE || seq != registry->syncSeq || registry->ready) return;
    registry->ready = true;
    say("ready");
}

void onError(void* data, std::uint32_t id, int, int, const char*) {
    if (id == PW_ID_CORE) pw_main_loop_quit(static_cast<Registry*>(data)->loop);
}

int watch() {
    // A watcher outliving the app would only print into nothing.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    pw_init(nullptr, nullptr);
    Registry registry;
    registry.loop = pw_main_loop_new(nullptr);
    if (!registry.loop) return 1;
    pw_context* context = pw_context_new(pw_main_loop_get_loop(registry.loop), nullptr, 0);
    pw_core* core = context ? pw_context_connect(context, nullptr, 0) : nullptr;
    if (!core) return 1;
    pw_registry* reg = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    pw_registry_events registryEvents{};
    registryEvents.version = PW_VERSION_REGISTRY_EVENTS;
    registryEvents.global = onGlobal;
    registryEvents.global_remove = onGlobalRemove;
    pw_core_events coreEvents{};
    coreEvents.version = PW_VERSION_CORE_EVENTS;
    coreEvents.done = onDone;
    coreEvents.error = onError;
    spa_hook registryListener{}, coreListener{};
    pw_registry_add_listener(reg, &registryListener, &registryEvents, &registry);
    pw_core_add_listener(core, &coreListener, &coreEvents, &registry);
    registry.syncSeq = pw_core_sync(core, PW_ID_CORE, 0);
    pw_main_loop_run(registry.loop);
    // The connection ended: the parent starts a new watcher and lists again.
    std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--watch") == 0) return watch();
    gst_init(nullptr, nullptr);
    GstDeviceProvider* provider = gst_device_provider_factory_get_by_name("pipewiredeviceprovider");
    if (!provider) return 0;
    GList* devices = gst_device_provider_get_devices(provider);
    // In the provider's order, as GstDeviceMonitor would list them.
    for (GList* item = devices; item; item = item->next) {
        auto* device = GST_DEVICE(item->data);
        if (!gst_device_has_classes(device, "Video/Source")) continue;
        gchar* name = gst_device_get_display_name(device);
        GstCaps* caps = gst_device_get_caps(device);
        gchar* capsText = caps ? gst_caps_to_string(caps) : g_strdup("");
        GstStructure* props = gst_device_get_properties(device);
        gchar* propsText = props ? gst_structure_to_string(props) : g_strdup("");
        std::printf("device\t%s\t%s\t%s\n", field(name).c_str(), field(capsText).c_str(), field(propsText).c_str());
        g_free(propsText);
        if (props) gst_structure_free(props);
        g_free(capsText);
        if (caps) gst_caps_unref(caps);
        g_free(name);
    }
    g_list_free_full(devices, gst_object_unref);
    gchar** hidden = gst_device_provider_get_hidden_providers(provider);
    for (gchar** h = hidden; h && *h; ++h) std::printf("hides\t%s\n", field(*h).c_str());
    g_strfreev(hidden);
    std::fflush(stdout);
    // No teardown: the provider's own cleanup is the fragile part, and the process ends here.
    std::_Exit(0);
}
