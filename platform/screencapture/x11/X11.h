#pragma once

// The backend's own helpers around xcb; not part of the interface.
#include "platform/base/Error.h"

#include <xcb/res.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::screencapture::x11 {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

inline constexpr const char* errorDomain = "platform.screencapture.x11";

enum class ErrorCode { cannotConnect = 1, missingExtension, windowGone, displayGone, connectionLost, serverRefused };

platform::Error makeError(ErrorCode code, const std::string& displayName, const std::string& detail = {});

// The display's name as the user knows it: the given one, else $DISPLAY.
std::string resolvedDisplayName(const std::optional<std::string>& name);

struct ConnectionDeleter {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

// One connection to the X server and its default screen.
class Connection {
public:
    // None and `error` set when the server cannot be reached.
    static std::unique_ptr<Connection> open(const std::string& displayName, platform::OptionalError& error);

    xcb_connection_t* get() const { return connection_.get(); }
    xcb_screen_t* screen() const { return screen_; }
    xcb_window_t root() const { return screen_->root; }
    const std::string& displayName() const { return displayName_; }
    bool failed() const { return xcb_connection_has_error(get()) != 0; }

    xcb_atom_t atom(const char* name);
    // Several atoms in one round trip.
    std::vector<xcb_atom_t> atoms(const std::vector<const char*>& names);

    // A property's bytes, or none when the window lacks it (or is gone).
    struct Property {
        xcb_atom_t type = XCB_NONE;
        int format = 0;
        std::vector<std::uint8_t> bytes;
        std::vector<std::uint32_t> values() const;  // for format 32
    };
    xcb_get_property_cookie_t requestProperty(xcb_window_t window, xcb_atom_t property);
    std::optional<Property> property(xcb_get_property_cookie_t cookie);

    // Whether the server has the extension; xcb closes the whole connection on a request to one it lacks.
    bool hasExtension(xcb_extension_t* extension);

    // The top-level child of the root that holds `window` (its window-manager frame, or itself).
    std::optional<xcb_window_t> topLevel(xcb_window_t window);

    // The process of the client that made `window`, as the server knows it (X-Resource) rather than
    // as the window claims; 0 when unknown. Asked in two steps so that callers can pipeline many.
    xcb_res_query_client_ids_cookie_t requestOwner(xcb_window_t window);
    int owner(xcb_res_query_client_ids_cookie_t cookie);

private:
    Connection(std::unique_ptr<xcb_connection_t, ConnectionDeleter> c, xcb_screen_t* screen, std::string name)
        : connection_(std::move(c)), screen_(screen), displayName_(std::move(name)) {}
    std::unique_ptr<xcb_connection_t, ConnectionDeleter> connection_;
    xcb_screen_t* screen_;
    std::string displayName_;
    bool resourceVersionAnnounced_ = false;
};

// The RandR monitors, or the whole screen when there are none. Identifiers are the monitors' name
// atoms, which stay the same while the monitor exists.
struct Monitor {
    std::uint32_t id = 0;
    int x = 0, y = 0, width = 0, height = 0;
};
std::vector<Monitor> monitors(Connection& connection);

}  // namespace platform::screencapture::x11
