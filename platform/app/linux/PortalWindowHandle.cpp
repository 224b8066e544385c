/*
 * Gets the name by which a portal can refer to a Qt window and keeps it for other threads.
 * setWindow() waits for the window to be visible, then exportWindow() formats the X11 window id or
 * asks the Wayland compositor for an exported handle. The result is stored under the mutex, while
 * the Wayland objects behind it stay in export_.
 */
#include "platform/app/linux/PortalWindowHandle.h"

#include "xdg-foreign-unstable-v2-client-protocol.h"

#include <qpa/qplatformnativeinterface.h>
#include <wayland-client.h>
#include <QGuiApplication>
#include <QWindow>

#include <cstdio>
#include <cstring>

namespace platform::app {

// The compositor's exporter and our window's export, on an event queue of their own so that
// their answers never mix with Qt's.
struct PortalWindowHandle::Export {
    wl_display* display = nullptr;
    wl_event_queue* queue = nullptr;
    wl_registry* registry = nullptr;
    zxdg_exporter_v2* exporter = nullptr;
    zxdg_exported_v2* exported = nullptr;
    std::string handle;

    // Goes from the export back to the queue, since a queue must outlive the proxies attached to
    // it. The display is Qt's and is left alone.
    ~Export() {
        if (exported) zxdg_exported_v2_destroy(exported);
        if (exporter) zxdg_exporter_v2_destroy(exporter);
        if (registry) wl_registry_destroy(registry);
        if (queue) wl_event_queue_destroy(queue);
    }
};

PortalWindowHandle::PortalWindowHandle() = default;
PortalWindowHandle::~PortalWindowHandle() = default;

void PortalWindowHandle::setWindow(QWindow* window) {
    if (!window) return;
    if (window->isVisible()) exportWindow(window);
    // A later show tries again only while no handle has been stored.
    QObject::connect(window, &QWindow::visibleChanged, window, [this, window](bool visible) {
        if (visible && handle().empty()) exportWindow(window);
    });
}

std::string PortalWindowHandle::handle() const {
    std::lock_guard lock(mutex_);
    return handle_;
}

void PortalWindowHandle::exportWindow(QWindow* window) {
    std::string handle;
    const auto platform = QGuiApplication::platformName();
    if (platform == "xcb") {
        char text[32];
        // Window id 0x3a00007, for example, becomes "x11:3a00007".
        std::snprintf(text, sizeof text, "x11:%llx", static_cast<unsigned long long>(window->winId()));
        handle = text;
    } else if (platform.startsWith("wayland")) {
        auto* native = QGuiApplication::platformNativeInterface();
        auto* display = native ? static_cast<wl_display*>(native->nativeResourceForIntegration("wl_display")) : nullptr;
        auto* surface = native ? static_cast<wl_surface*>(native->nativeResourceForWindow("surface", window)) : nullptr;
        if (!display || !surface) return;
        auto exported = std::make_unique<Export>();
        exported->display = display;
        exported->queue = wl_display_create_queue(display);
        // The registry made through this wrapper is on our queue from the start, and so is what is
        // bound from it; moved there afterwards, its first events could already have gone to Qt's
        // queue.
        auto* wrapped = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
        wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapped), exported->queue);
        exported->registry = wl_display_get_registry(wrapped);
        wl_proxy_wrapper_destroy(wrapped);
        // Static because libwayland keeps the pointer to the listener, not a copy.
        static const wl_registry_listener registryListener = {
            [](void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
                auto* e = static_cast<Export*>(data);
                if (!e->exporter && std::strcmp(interface, zxdg_exporter_v2_interface.name) == 0)
                    e->exporter = static_cast<zxdg_exporter_v2*>(
                        wl_registry_bind(registry, name, &zxdg_exporter_v2_interface, 1));
            },
            [](void*, wl_registry*, std::uint32_t) {},
        };
        wl_registry_add_listener(exported->registry, &registryListener, exported.get());
        // The compositor answers at once; a bounded pair of round trips on our own queue.
        if (wl_display_roundtrip_queue(display, exported->queue) < 0 || !exported->exporter) return;
        exported->exported = zxdg_exporter_v2_export_toplevel(exported->exporter, surface);
        static const zxdg_exported_v2_listener exportedListener = {
            [](void* data, zxdg_exported_v2*, const char* given) { static_cast<Export*>(data)->handle = given; },
        };
        zxdg_exported_v2_add_listener(exported->exported, &exportedListener, exported.get());
        // This second round trip brings the handle event. On failure the local Export is destroyed
        // and handle_ stays as it was.
        if (wl_display_roundtrip_queue(display, exported->queue) < 0 || exported->handle.empty()) return;
        handle = "wayland:" + exported->handle;
        // Kept because destroying the exported object revokes the handle.
        export_ = std::move(exported);
    }
    // Locked only here, so a reader in handle() never waits for the round trips.
    std::lock_guard lock(mutex_);
    handle_ = handle;
}

}  // namespace platform::app
