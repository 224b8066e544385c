#pragma once

// Plain X11 windows of one colour for the capture tests, made through xcb.
#include <xcb/xcb.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace testwindow {

struct Look {
    int x = 0, y = 0, width = 400, height = 300;
    std::uint32_t color = 0xff0000;  // 0xRRGGBB
    std::optional<std::string> title;
    std::string windowClass = "quillory-test";
    bool dock = false;
    bool mapped = true;
    bool iconic = false;  // mapped minimised
    bool overrideRedirect = false;  // a menu or tooltip, outside the window manager's care
    bool decorated = false;  // the window manager's title bar and borders around it
};

inline xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    xcb_atom_t a = reply ? reply->atom : XCB_NONE;
    std::free(reply);
    return a;
}

// Undecorated unless asked, at the position asked for, so that its frame is its own geometry.
inline xcb_window_t create(xcb_connection_t* c, const Look& look) {
    auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    // The server hands a new client the identifiers of one that just left; the window manager may
    // still know the old window by that number, so each process starts at a number of its own.
    for (int skip = getpid() % 4093; skip > 0; --skip) xcb_generate_id(c);
    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t values[] = {look.color, look.overrideRedirect,
                                    XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, look.x, look.y, look.width, look.height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    if (look.title) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom(c, "_NET_WM_NAME"), atom(c, "UTF8_STRING"), 8,
                            look.title->size(), look.title->data());
    }
    const std::string wmClass = look.windowClass + '\0' + look.windowClass + '\0';
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, wmClass.size(),
                        wmClass.data());
    // WM_NORMAL_HINTS: user-specified position and size.
    std::uint32_t hints[18] = {};
    hints[0] = 1 | 2;
    hints[1] = std::uint32_t(look.x), hints[2] = std::uint32_t(look.y);
    hints[3] = std::uint32_t(look.width), hints[4] = std::uint32_t(look.height);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18,
                        hints);
    if (!look.decorated) {
        const std::uint32_t motif[5] = {2, 0, 0, 0, 0};  // decorations: none
        const auto motifAtom = atom(c, "_MOTIF_WM_HINTS");
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, motifAtom, motifAtom, 32, 5, motif);
    }
    if (look.dock) {
        const xcb_atom_t dock = atom(c, "_NET_WM_WINDOW_TYPE_DOCK");
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom(c, "_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1,
                            &dock);
    }
    if (look.iconic) {
        const std::uint32_t wmHints[9] = {2, 0, 3, 0, 0, 0, 0, 0, 0};  // StateHint: IconicState
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, wmHints);
    }
    if (look.mapped) xcb_map_window(c, window);
    xcb_flush(c);
    return window;
}

inline void setColor(xcb_connection_t* c, xcb_window_t window, std::uint32_t color) {
    xcb_change_window_attributes(c, window, XCB_CW_BACK_PIXEL, &color);
    xcb_clear_area(c, 0, window, 0, 0, 0, 0);
    xcb_flush(c);
}

}  // namespace testwindow
