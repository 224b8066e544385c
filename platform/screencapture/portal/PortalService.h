#pragma once

#include "platform/app/UserDefaults.h"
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

// The settings key of the portal's restore token, with which a later share needs no dialog.
inline constexpr const char* restoreTokenKey = "screenCastRestoreToken";

// The picker's two entries, as windows: the desktop's dialog, and what it granted last.
inline constexpr std::uint32_t chooserWindowID = 1;
inline constexpr std::uint32_t grantedWindowID = 2;

struct PortalOptions {
    PortalOptions(std::shared_ptr<dispatch::Queue> mainQueue, std::shared_ptr<app::UserDefaults> defaults)
        : mainQueue(std::move(mainQueue)), defaults(std::move(defaults)) {}

    // Where the restore token is kept; read at once, written on `mainQueue`.
    std::shared_ptr<dispatch::Queue> mainQueue;
    std::shared_ptr<app::UserDefaults> defaults;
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
