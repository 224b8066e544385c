#pragma once

#include "platform/app/UserDefaults.h"
#include "platform/dispatch/Queue.h"
#include "platform/screencapture/ScreenCapture.h"

#include <memory>

// The screen-capture service of a Wayland desktop: the desktop's screen-cast portal chooses what is
// shared (its own dialog, or a grant it remembers), PipeWire carries the pictures.
namespace platform::screencapture::portal {

// The settings key of the portal's restore token, with which a later share needs no dialog.
inline constexpr const char* restoreTokenKey = "screenCastRestoreToken";

// The picker's two entries, as windows: the desktop's dialog, and what it granted last.
inline constexpr std::uint32_t chooserWindowID = 1;
inline constexpr std::uint32_t grantedWindowID = 2;

struct PortalOptions {
    // Where the restore token is kept; read at once, written on `mainQueue`.
    std::shared_ptr<dispatch::Queue> mainQueue;
    std::shared_ptr<app::UserDefaults> defaults;
};

// Whether this is a Wayland session: XDG_SESSION_TYPE=wayland or WAYLAND_DISPLAY set.
bool isWaylandSession();
// Whether the session bus offers the ScreenCast portal; asks with a bounded wait.
bool screenCastPortalAvailable();

// Made and used on the main queue; its streams run on threads of their own.
std::shared_ptr<Service> makePortalService(PortalOptions options);

}  // namespace platform::screencapture::portal
