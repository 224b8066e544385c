/*
 * Lists the monitors and windows of an X display and hands out capture streams for them. A listing
 * request goes to a serial worker queue, where list() opens a connection of its own, resolves the
 * atoms, takes the candidate windows front to back, sends the queries for them in one batch and
 * then turns the replies into window records. The completion runs on that same queue, with the
 * content and an error that may come together. Streams bypass the queue and share only the display
 * name and the own-application identity with the listing.
 */
#include "platform/screencapture/x11/X11Service.h"

#include "platform/screencapture/x11/DesktopEntries.h"
#include "platform/screencapture/x11/X11.h"
#include "platform/screencapture/x11/X11Stream.h"

#include <unistd.h>

#include <algorithm>

namespace platform::screencapture {

namespace {

using x11::Connection;
using x11::Reply;

// Window levels as the platform numbers them.
constexpr int desktopLayer = -2147483623;
constexpr int floatingLayer = 3;
constexpr int dockLayer = 20;
constexpr int popUpLayer = 101;

// Latin-1 codes equal the Unicode code points, so a byte from 0x80 up becomes two: 0xE9 gives 0xC0
// | 3 = 0xC3 and 0x80 | 0x29 = 0xA9. Zero bytes are kept, unlike in text().
std::string latin1ToUTF8(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    for (auto b : bytes) {
        if (b < 0x80) out += char(b);
        else out += char(0xC0 | (b >> 6)), out += char(0x80 | (b & 0x3F));
    }
    return out;
}

// Cuts at the first zero byte, since property bytes may carry a terminator or several strings;
// without a zero the whole of it is taken.
std::string text(const std::vector<std::uint8_t>& bytes) {
    auto end = std::find(bytes.begin(), bytes.end(), 0);
    return std::string(bytes.begin(), end);
}

// Atom numbers belong to one X server, so they are resolved anew for each listing's connection
// rather than kept in the service.
struct Atoms {
    xcb_atom_t clientListStacking, netWMName, utf8String, frameExtents, windowType, state, stateHidden, stateAbove,
        netWMPid, typeDesktop, typeDock, typeNormal, typeDialog, typeUtility, typeToolbar, typeMenu, typeSplash,
        typeDropdown, typePopup, typeTooltip, typeNotification, typeCombo, typeDnd;

    explicit Atoms(Connection& c) {
        auto a = c.atoms({"_NET_CLIENT_LIST_STACKING", "_NET_WM_NAME", "UTF8_STRING", "_NET_FRAME_EXTENTS",
                          "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_ABOVE",
                          "_NET_WM_PID", "_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_WINDOW_TYPE_DOCK",
                          "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_DIALOG", "_NET_WM_WINDOW_TYPE_UTILITY",
                          "_NET_WM_WINDOW_TYPE_TOOLBAR", "_NET_WM_WINDOW_TYPE_MENU", "_NET_WM_WINDOW_TYPE_SPLASH",
                          "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU",
                          "_NET_WM_WINDOW_TYPE_TOOLTIP", "_NET_WM_WINDOW_TYPE_NOTIFICATION",
                          "_NET_WM_WINDOW_TYPE_COMBO", "_NET_WM_WINDOW_TYPE_DND"});
        // Pairs with the names above by position alone: a new atom needs its name and its field at
        // the same place in both lists, or the ones after it silently get the wrong value.
        xcb_atom_t* fields[] = {&clientListStacking, &netWMName, &utf8String, &frameExtents, &windowType, &state,
                                &stateHidden, &stateAbove, &netWMPid, &typeDesktop, &typeDock, &typeNormal,
                                &typeDialog, &typeUtility, &typeToolbar, &typeMenu, &typeSplash, &typeDropdown,
                                &typePopup, &typeTooltip, &typeNotification, &typeCombo, &typeDnd};
        for (std::size_t i = 0; i < a.size(); ++i) *fields[i] = a[i];
    }

    // The first type the window declares that we know decides; none: a normal window.
    std::optional<int> layerOfType(const std::vector<std::uint32_t>& types, bool& isDesktop) const {
        // Types come in the window's order of preference, and unknown ones are passed over: an
        // unknown type followed by dock gives 20.
        for (auto t : types) {
            if (t == typeDesktop) return isDesktop = true, desktopLayer;
            if (t == typeDock) return dockLayer;
            if (t == typeNormal || t == typeDialog) return 0;
            if (t == typeUtility || t == typeToolbar || t == typeMenu || t == typeSplash) return floatingLayer;
            if (t == typeDropdown || t == typePopup || t == typeTooltip || t == typeNotification || t == typeCombo ||
                t == typeDnd)
                return popUpLayer;
        }
        // Kept apart from 0, so the caller can still put an untyped override-redirect window on
        // the pop-up layer, while one that declares itself normal stays at 0.
        return std::nullopt;
    }
};

struct Candidate {
    xcb_window_t window;
    bool overrideRedirect;
};

// Front to back: the window manager's stacking list, then its override-redirect windows above them;
// without a window manager, the root's children.
std::vector<Candidate> candidates(Connection& c, const Atoms& atoms) {
    std::vector<Candidate> result;
    // The server returns children bottom to top, which is why the loops below walk them backwards.
    // A failed query leaves the list empty, and the stacking list can still supply windows.
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c.get(), xcb_query_tree(c.get(), c.root()), nullptr));
    std::vector<xcb_window_t> children;
    if (tree) {
        auto* data = xcb_query_tree_children(tree.get());
        children.assign(data, data + xcb_query_tree_children_length(tree.get()));
    }
    // Requests go out for all children before the first reply is awaited, so the wait is about one
    // round trip instead of one per child.
    std::vector<xcb_get_window_attributes_cookie_t> cookies;
    for (auto child : children) cookies.push_back(xcb_get_window_attributes(c.get(), child));
    std::vector<Candidate> topLevels;
    for (std::size_t i = 0; i < children.size(); ++i) {
        Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(c.get(), cookies[i], nullptr));
        // No reply means the window went away after the tree was read; input-only windows have no
        // pixels to show.
        if (!a || a->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;
        // Unmapped override-redirect windows are the toolkits' and window manager's helpers.
        if (a->override_redirect && a->map_state != XCB_MAP_STATE_VIEWABLE) continue;
        topLevels.push_back({children[i], a->override_redirect != 0});
    }
    auto stacking = c.property(c.requestProperty(c.root(), atoms.clientListStacking));
    if (!stacking) {
        for (auto it = topLevels.rbegin(); it != topLevels.rend(); ++it) result.push_back(*it);
        return result;
    }
    // Override-redirect windows are not managed, so they are taken from the root's children. The
    // window manager's frames, also among those children, are left out here because the stacking
    // list names the client windows inside them.
    for (auto it = topLevels.rbegin(); it != topLevels.rend(); ++it)
        if (it->overrideRedirect) result.push_back(*it);
    // This list too runs bottom to top, so it is reversed to match.
    const auto clients = stacking->values();
    for (auto it = clients.rbegin(); it != clients.rend(); ++it) result.push_back({*it, false});
    return result;
}

}  // namespace

// Must be owned by a shared_ptr, since a listing takes shared_from_this().
class X11Service : public Service, public std::enable_shared_from_this<X11Service> {
public:
    explicit X11Service(X11Options options)
        : displayName_(x11::resolvedDisplayName(options.displayName)),
          ownBundleIdentifier_(std::move(options.ownBundleIdentifier)),
          ownProcessID_(options.ownProcessID.value_or(int(getpid()))),
          worker_(dispatch::makeSerialQueue("quillory.screencapture.x11", dispatch::Priority::utility)) {}

    void getShareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                             ContentCompletion completion) override {
        // The captured self keeps the service, and with it entries_, alive until the listing is
        // done, even if the caller drops its last reference.
        worker_->async([self = shared_from_this(), excludeDesktopWindows, onScreenWindowsOnly,
                        completion = std::move(completion)] {
            OptionalError error;
            auto content = self->list(excludeDesktopWindows, onScreenWindowsOnly, error);
            completion(std::move(content), std::move(error));
        });
    }

    std::shared_ptr<Stream> makeStream(ContentFilter filter, StreamConfiguration configuration,
                                       std::weak_ptr<StreamDelegate> delegate) override {
        // This application's windows stay out of display pictures, also those it opens later.
        return x11::makeStream(displayName_, std::move(filter), configuration, std::move(delegate),
                               ownBundleIdentifier_ ? std::optional(ownProcessID_) : std::nullopt);
    }

    bool preflightScreenCaptureAccess() override { return true; }
    bool requestScreenCaptureAccess() override { return true; }

private:
    ShareableContent list(bool excludeDesktopWindows, bool onScreenWindowsOnly, OptionalError& error);

    // Set in the constructor and not changed after, so callers' threads and the worker read these
    // without a lock.
    std::string displayName_;
    std::optional<std::string> ownBundleIdentifier_;
    int ownProcessID_;
    std::shared_ptr<dispatch::Queue> worker_;
    x11::DesktopEntries entries_;  // on worker_
};

ShareableContent X11Service::list(bool excludeDesktopWindows, bool onScreenWindowsOnly, OptionalError& error) {
    // entries_ has no lock of its own; running only on the worker queue is what protects it.
    worker_->assertCurrent();
    ShareableContent content;
    auto connection = Connection::open(displayName_, error);
    if (!connection) return content;
    auto& c = *connection;
    const Atoms atoms(c);

    for (const auto& m : x11::monitors(c))
        content.displays.push_back({m.id, m.width, m.height, {double(m.x), double(m.y), double(m.width), double(m.height)}});

    // The requests sent for one window, whose replies are still to be collected. With 50 windows
    // that is 550 requests, sent together instead of waiting 550 times.
    struct Pending {
        Candidate candidate;
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_geometry_cookie_t geometry;
        xcb_translate_coordinates_cookie_t position;
        xcb_get_property_cookie_t netName, name, wmClass, extents, type, state, pid;
        xcb_res_query_client_ids_cookie_t client;
    };
    std::vector<Pending> pending;
    for (const auto& candidate : candidates(c, atoms)) {
        const auto w = candidate.window;
        // The order must follow the fields of Pending: the seven property cookies share one type,
        // so a swap would compile and mix up the values. Translating the window's 0,0 to the root
        // gives its position in the coordinates the monitors use.
        pending.push_back({candidate, xcb_get_window_attributes(c.get(), w), xcb_get_geometry(c.get(), w),
                           xcb_translate_coordinates(c.get(), w, c.root(), 0, 0),
                           c.requestProperty(w, atoms.netWMName), c.requestProperty(w, XCB_ATOM_WM_NAME),
                           c.requestProperty(w, XCB_ATOM_WM_CLASS), c.requestProperty(w, atoms.frameExtents),
                           c.requestProperty(w, atoms.windowType), c.requestProperty(w, atoms.state),
                           c.requestProperty(w, atoms.netWMPid), c.requestOwner(w)});
    }
    // Goes in the order of the candidates, so content.windows stays front to back.
    for (auto& p : pending) {
        Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(c.get(), p.attributes, nullptr));
        Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c.get(), p.geometry, nullptr));
        Reply<xcb_translate_coordinates_reply_t> position(xcb_translate_coordinates_reply(c.get(), p.position, nullptr));
        // Every reply is collected before the first continue, so a skipped window leaves none
        // queued in the connection.
        auto netName = c.property(p.netName);
        auto name = c.property(p.name);
        auto wmClass = c.property(p.wmClass);
        auto extents = c.property(p.extents);
        auto type = c.property(p.type);
        auto state = c.property(p.state);
        auto netPid = c.property(p.pid);
        std::int32_t pid = c.owner(p.client);
        if (!attributes || !geometry || !position) continue;  // gone meanwhile
        // Asked again because windows from the stacking list did not pass the check in
        // candidates().
        if (attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;

        Window window;
        window.windowID = p.candidate.window;
        const auto states = state ? state->values() : std::vector<std::uint32_t>{};
        auto has = [&](xcb_atom_t a) { return std::find(states.begin(), states.end(), a) != states.end(); };
        // A window manager may keep a minimized window mapped and only mark it hidden, so being
        // viewable is not enough.
        window.isOnScreen = attributes->map_state == XCB_MAP_STATE_VIEWABLE && !has(atoms.stateHidden);

        bool isDesktop = false;
        auto layer = atoms.layerOfType(type ? type->values() : std::vector<std::uint32_t>{}, isDesktop);
        if (!layer) layer = p.candidate.overrideRedirect ? popUpLayer : 0;
        // Only the normal layer is raised: a dock that is also kept above stays at 20.
        if (*layer == 0 && has(atoms.stateAbove)) layer = floatingLayer;
        window.windowLayer = *layer;
        if (excludeDesktopWindows && isDesktop) continue;
        if (onScreenWindowsOnly && !window.isOnScreen) continue;

        // Frame widths the window manager adds, in the order left, right, top, bottom; a missing
        // property or one of another length counts as no frame.
        std::uint32_t left = 0, right = 0, top = 0, bottom = 0;
        if (auto v = extents ? extents->values() : std::vector<std::uint32_t>{}; v.size() == 4)
            left = v[0], right = v[1], top = v[2], bottom = v[3];
        // A client of 800x600 at 100,150 with extents 1, 1, 30, 1 gives 99,120 and 802x631.
        // Working in double lets a frame reach past the left or top edge as a negative position,
        // where unsigned arithmetic would wrap.
        window.frame = {double(position->dst_x) - left, double(position->dst_y) - top,
                        double(geometry->width) + left + right, double(geometry->height) + top + bottom};

        // The UTF-8 name wins; the older WM_NAME is converted when its type says Latin-1 and taken
        // byte for byte otherwise. With neither, the title is left unset.
        if (netName && netName->type == atoms.utf8String) window.title = text(netName->bytes);
        else if (name && name->type == XCB_ATOM_STRING) window.title = latin1ToUTF8(name->bytes);
        else if (name) window.title = text(name->bytes);

        // The process the server reports goes first; the one the client wrote itself serves only
        // when that is 0, and only as a single value.
        if (!pid && netPid && netPid->values().size() == 1) pid = std::int32_t(netPid->values()[0]);

        std::string windowClass;
        if (wmClass) {
            const auto& b = wmClass->bytes;
            // WM_CLASS holds two zero-terminated strings, instance then class: "term\0Term\0"
            // gives "Term". Without a zero there is no class part and windowClass stays empty.
            auto split = std::find(b.begin(), b.end(), 0);
            if (split != b.end()) windowClass = text(std::vector<std::uint8_t>(split + 1, b.end()));
        }
        // Own process is tested before the class, so the class cannot override the identifier. A
        // window of another process without a class gets no owner, even when its pid is known.
        if (pid == ownProcessID_ && ownBundleIdentifier_) {
            window.owningApplication = RunningApplication{*ownBundleIdentifier_, "", pid};
        } else if (!windowClass.empty()) {
            window.owningApplication = RunningApplication{windowClass, "", pid};
        }
        if (window.owningApplication) {
            // The class is the key even for own windows, whose identifier may differ from it; the
            // identifier steps in when they have no class. If no desktop entry matches, the key
            // itself is the name.
            const auto& key = windowClass.empty() ? window.owningApplication->bundleIdentifier : windowClass;
            window.owningApplication->applicationName = entries_.nameForClass(key).value_or(key);
        }
        content.windows.push_back(std::move(window));
    }
    // A connection lost midway makes the remaining replies come back null, and those windows are
    // skipped as if gone. This one check tells the two apart; what was gathered so far is returned
    // with the error.
    if (c.failed()) error = x11::makeError(x11::ErrorCode::connectionLost, displayName_);
    return content;
}

std::shared_ptr<Service> makeX11Service(X11Options options) { return std::make_shared<X11Service>(std::move(options)); }

}  // namespace platform::screencapture
