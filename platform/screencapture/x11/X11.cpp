/*
 * Wraps an xcb connection: opening it, interning atoms, reading properties, finding a window's
 * frame and owner, and listing the monitors. Where many questions can share a round trip, asking
 * and answering are separate steps, so a cookie from requestProperty or requestOwner goes to
 * property or owner of the same Connection. A failed reply becomes an empty or zero result; open
 * is the one that reports an Error.
 */
#include "platform/screencapture/x11/X11.h"

#include <xcb/randr.h>

#include <cstring>

namespace platform::screencapture::x11 {

namespace {
std::string quoted(const std::string& name) { return "\xE2\x80\x9C" + name + "\xE2\x80\x9D"; }
}  // namespace

// The enumerator's value becomes the error's code, so reordering ErrorCode changes the codes.
// `detail` shows only in the texts for a missing extension and a refusal.
platform::Error makeError(ErrorCode code, const std::string& displayName, const std::string& detail) {
    std::string text;
    switch (code) {
        case ErrorCode::cannotConnect:
            text = displayName.empty() ? "Can't connect to the display: no display is set."
                                       : "Can't connect to the display " + quoted(displayName) + ".";
            break;
        case ErrorCode::missingExtension:
            text = "The display " + quoted(displayName) + " can't be captured: its X server lacks the " + detail +
                   " extension.";
            break;
        case ErrorCode::windowGone: text = "The shared window was closed."; break;
        case ErrorCode::displayGone: text = "The shared screen was disconnected."; break;
        case ErrorCode::connectionLost:
            text = "The connection to the display " + quoted(displayName) + " was lost.";
            break;
        case ErrorCode::serverRefused:
            text = "The display " + quoted(displayName) + " refused the capture (" + detail + ").";
            break;
    }
    return {errorDomain, static_cast<int>(code), text};
}

// A given name wins even when it is empty. An empty result is what makes open() say that no
// display is set.
std::string resolvedDisplayName(const std::optional<std::string>& name) {
    if (name) return *name;
    const char* env = std::getenv("DISPLAY");
    return env ? env : "";
}

std::unique_ptr<Connection> Connection::open(const std::string& displayName, platform::OptionalError& error) {
    if (displayName.empty()) {
        error = makeError(ErrorCode::cannotConnect, displayName);
        return nullptr;
    }
    int screenNumber = 0;
    std::unique_ptr<xcb_connection_t, ConnectionDeleter> c(xcb_connect(displayName.c_str(), &screenNumber));
    // xcb_connect returns an object even when it fails, so the error state has to be asked. The
    // deleter releases that object too.
    if (!c || xcb_connection_has_error(c.get())) {
        error = makeError(ErrorCode::cannotConnect, displayName);
        return nullptr;
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    // Steps to the screen the name asks for: ":0.1" gives number 1, hence one step. If the server
    // has fewer screens, `rem` reaches 0 and the open fails.
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
        error = makeError(ErrorCode::cannotConnect, displayName);
        return nullptr;
    }
    // The screen pointer points into the setup data that the connection owns, so it is valid only
    // as long as the connection.
    return std::unique_ptr<Connection>(new Connection(std::move(c), it.data, displayName));
}

xcb_atom_t Connection::atom(const char* name) { return atoms({name}).front(); }

// Writes all requests before waiting for the first reply. The result has one entry per name in the
// same order, XCB_NONE where the request failed, so callers can index it.
std::vector<xcb_atom_t> Connection::atoms(const std::vector<const char*>& names) {
    std::vector<xcb_intern_atom_cookie_t> cookies;
    for (const char* name : names) cookies.push_back(xcb_intern_atom(get(), 0, std::strlen(name), name));
    std::vector<xcb_atom_t> result;
    for (auto cookie : cookies) {
        Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(get(), cookie, nullptr));
        result.push_back(reply ? reply->atom : XCB_NONE);
    }
    return result;
}

xcb_get_property_cookie_t Connection::requestProperty(xcb_window_t window, xcb_atom_t property) {
    // The length counts units of four bytes: 65536 of them let through 256 KiB, and a longer
    // property is cut there.
    return xcb_get_property(get(), 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 16);
}

std::optional<Connection::Property> Connection::property(xcb_get_property_cookie_t cookie) {
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(get(), cookie, nullptr));
    // A missing property still gets a reply, with type None; a window that is gone gets an error
    // and so no reply.
    if (!reply || reply->type == XCB_NONE) return std::nullopt;
    const auto* data = static_cast<const std::uint8_t*>(xcb_get_property_value(reply.get()));
    const int length = xcb_get_property_value_length(reply.get());
    return Property{reply->type, reply->format, std::vector<std::uint8_t>(data, data + length)};
}

std::vector<std::uint32_t> Connection::Property::values() const {
    // Other formats hold 8- or 16-bit items and give an empty list. With format 32, 12 bytes make
    // 3 values.
    if (format != 32) return {};
    std::vector<std::uint32_t> result(bytes.size() / 4);
    if (!result.empty()) std::memcpy(result.data(), bytes.data(), result.size() * 4);
    return result;
}

bool Connection::hasExtension(xcb_extension_t* extension) {
    const auto* data = xcb_get_extension_data(get(), extension);
    return data && data->present;
}

// Climbs one parent per round trip. For a client window in a frame, the first reply names the
// frame and the second names the root, so the frame is returned. The bound of 64 levels ends the
// climb in any case.
std::optional<xcb_window_t> Connection::topLevel(xcb_window_t window) {
    for (int depth = 0; depth < 64; ++depth) {
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(get(), xcb_query_tree(get(), window), nullptr));
        if (!tree) return std::nullopt;
        if (tree->parent == root() || tree->parent == XCB_NONE) return window;
        window = tree->parent;
    }
    return std::nullopt;
}

xcb_res_query_client_ids_cookie_t Connection::requestOwner(xcb_window_t window) {
    // A zero sequence marks a question that was not sent; owner() turns it into 0 without waiting.
    if (!hasExtension(&xcb_res_id)) return {0};
    // Client ids are an X-Resource 1.2 request: announce the version once (requests run in order).
    if (!resourceVersionAnnounced_) {
        xcb_discard_reply(get(), xcb_res_query_version(get(), 1, 2).sequence);
        resourceVersionAnnounced_ = true;
    }
    xcb_res_client_id_spec_t wanted{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    return xcb_res_query_client_ids(get(), 1, &wanted);
}

int Connection::owner(xcb_res_query_client_ids_cookie_t cookie) {
    if (!cookie.sequence) return 0;
    Reply<xcb_res_query_client_ids_reply_t> reply(xcb_res_query_client_ids_reply(get(), cookie, nullptr));
    int pid = 0;
    // The server may list several kinds of id, so only a process id of exactly four bytes is
    // taken.
    if (reply)
        for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem; xcb_res_client_id_value_next(&it))
            if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) && it.data->length == 4)
                pid = int(*xcb_res_client_id_value_value(it.data));
    return pid;
}

std::vector<Monitor> monitors(Connection& connection) {
    std::vector<Monitor> result;
    auto* c = connection.get();
    Reply<xcb_randr_get_monitors_reply_t> reply;
    if (connection.hasExtension(&xcb_randr_id)) {
        // Monitors are a RandR 1.5 request: announce the version first (requests run in order).
        xcb_discard_reply(c, xcb_randr_query_version(c, 1, 5).sequence);
        reply.reset(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, connection.root(), 1), nullptr));
    }
    if (reply) {
        for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it))
            result.push_back({it.data->name, it.data->x, it.data->y, it.data->width, it.data->height});
    }
    // Covers a missing extension, a failed reply and an empty list alike, so the result has at
    // least one monitor. The root window serves as the identifier here, as there is no name atom.
    if (result.empty()) {
        const auto* screen = connection.screen();
        result.push_back({screen->root, 0, 0, screen->width_in_pixels, screen->height_in_pixels});
    }
    return result;
}

}  // namespace platform::screencapture::x11
