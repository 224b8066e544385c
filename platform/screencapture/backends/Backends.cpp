/*
 * Picks the capture backend from two facts: whether the session is Wayland, and whether DISPLAY is
 * set, where an empty DISPLAY counts as none.
 */
#include "platform/screencapture/backends/Backends.h"

#include <cstdlib>

namespace platform::screencapture {

std::shared_ptr<Service> makeService(ServiceOptions options) {
    if (!portal::isWaylandSession()) return makeX11Service(std::move(options.x11));
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return portal::makePortalService(std::move(options.portal));
    return portal::makeWaylandService(std::move(options.portal), makeX11Service(std::move(options.x11)));
}

}  // namespace platform::screencapture
