#pragma once

#include "platform/screencapture/ScreenCapture.h"
#include "platform/screencapture/portal/PortalService.h"
#include "platform/screencapture/x11/X11Service.h"

#include <memory>

// The one place a screen-capture backend is chosen: each backend is a folder beside this one, and
// a line here.
namespace platform::screencapture {

struct ServiceOptions {
    X11Options x11;
    portal::PortalOptions portal;
};

// The backend follows the session: the desktop's portal on Wayland, X11 otherwise. A Wayland
// session without the portal keeps X11 where XWayland runs, else the portal backend, whose listing
// then says what is missing. Whether the portal is there is asked later, off the main queue: a
// portal that never answers does not hold the caller back. Made on `options.portal.mainQueue`.
std::shared_ptr<Service> makeService(ServiceOptions options);

}  // namespace platform::screencapture
