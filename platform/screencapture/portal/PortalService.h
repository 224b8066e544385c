#pragma once

#include "platform/app/Settings.h"
#include "platform/dispatch/Queue.h"
#include "platform/screencapture/ScreenCapture.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The screen-capture service of a Wayland desktop: the desktop's screen-cast portal chooses what is
// shared (its own dialog, or a grant it remembers), PipeWire carries the pictures.
namespace platform::screencapture::portal {

struct PortalOptions {
    PortalOptions(std::shared_ptr<dispatch::Queue> mainQueue, std::shared_ptr<app::Settings> settings)
        : mainQueue(std::move(mainQueue)), settings(std::move(settings)) {}

    // Where the restore token is kept, held weakly (the model owns the settings); read at once,
    // written on `mainQueue`.
    std::shared_ptr<dispatch::Queue> mainQueue;
    std::shared_ptr<app::Settings> settings;
    // The portal's handle of the window its dialog belongs to ("wayland:…", "x11:…"), asked at
    // each share from the stream's own thread; none or "": the dialog has no parent.
    std::function<std::string()> parentWindow;
    // The desktop's monitors, in the order the toolkit lists them, asked at each share from the
    // stream's own thread: where there are several, a granted monitor is named by its number.
    std::function<std::vector<Rect>()> monitors;
    // How long a portal step may take that needs no answer from the person.
    std::chrono::milliseconds stepLimit{10000};
};

// Whether this is a Wayland session: XDG_SESSION_TYPE=wayland or WAYLAND_DISPLAY set.
bool isWaylandSession();
// Whether the session bus offers the ScreenCast portal; asks, and waits at most `limit`.
bool screenCastPortalAvailable(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// Made and used on the main queue; its streams run on threads of their own.
std::shared_ptr<Service> makePortalService(PortalOptions options);

// The portal's service where the session bus offers the portal, else `fallback` (X windows through
// XWayland). Which, is asked once, off the main queue, at the first listing or share: a portal
// that does not answer delays neither the app's start nor its panel.
std::shared_ptr<Service> makeWaylandService(PortalOptions options, std::shared_ptr<Service> fallback);

}  // namespace platform::screencapture::portal
