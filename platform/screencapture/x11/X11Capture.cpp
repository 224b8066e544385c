/*
 * Reads pixels from X drawables and, when windows must be left out, builds a patch that shows the
 * monitor without them. DisplayComposer::compose says what to read: the root alone, or the root
 * and a pixmap for the area to replace; Reader fetches such drawables through shared memory or
 * over the connection. The composer asks for the root's children once and then follows them
 * through the events given to handle, so it must receive the connection's events in order.
 * readCursor and drawCursor put the pointer into pixels already read.
 */
#include "platform/screencapture/x11/X11Capture.h"

#include <xcb/composite.h>
#include <xcb/shape.h>
#include <xcb/xfixes.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace platform::screencapture::x11 {

Reader::Reader(Connection& connection) : connection_(connection) {
    auto* c = connection_.get();
    if (!connection_.hasExtension(&xcb_shm_id)) return;
    // Any reply will do, as its version numbers are not looked at. Without one, read() goes over
    // the connection.
    Reply<xcb_shm_query_version_reply_t> version(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
    shmAvailable_ = version != nullptr;
}

Reader::~Reader() { releaseSegment(); }

// Lets go on the server's side and on ours, and zeroes the fields so that a second call does
// nothing. Pixels that point into the segment are dangling afterwards.
void Reader::releaseSegment() {
    if (shmSegment_) xcb_shm_detach(connection_.get(), shmSegment_);
    if (shmAddress_) shmdt(shmAddress_);
    shmSegment_ = 0;
    shmAddress_ = nullptr;
    shmSize_ = 0;
}

// The segment grows but does not shrink: a smaller request reuses the present one. Growing
// releases the old segment first, which ends earlier Pixels, and after a failure there is no
// segment at all.
bool Reader::ensureSegment(std::size_t size) {
    if (shmSegment_ && shmSize_ >= size) return true;
    releaseSegment();
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* address = shmat(id, nullptr, 0);
    // shmat reports failure as -1, not as null. Nobody is attached yet, so the removal frees the
    // segment at once.
    if (address == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        return false;
    }
    auto* c = connection_.get();
    const auto segment = xcb_generate_id(c);
    // Waiting for the answer makes sure that the server has attached before the segment is marked
    // for removal. A server that cannot reach this memory, such as one on another machine, refuses
    // here.
    Reply<xcb_generic_error_t> error(xcb_request_check(c, xcb_shm_attach_checked(c, segment, id, 0)));
    // Once the server has attached it, the segment can be marked for removal: it goes when both let go.
    shmctl(id, IPC_RMID, nullptr);
    if (error) {
        shmdt(address);
        return false;
    }
    shmSegment_ = segment;
    shmAddress_ = static_cast<std::uint8_t*>(address);
    shmSize_ = size;
    return true;
}

// The Pixels returned borrow the reader's buffer: the next read() overwrites or replaces it, and
// the reader's end frees it.
std::optional<Pixels> Reader::read(xcb_drawable_t drawable, int x, int y, int width, int height) {
    auto* c = connection_.get();
    if (width <= 0 || height <= 0) return std::nullopt;
    // Four bytes a pixel: 1920 × 1080 takes 8,294,400 bytes, and the segment is asked for with
    // twice that, 16,588,800. The cast comes first so that the product is computed in size_t.
    const std::size_t size = std::size_t(width) * height * 4;
    // Twice the picture: the second half takes the areas read again into the first.
    if (shmAvailable_ && ensureSegment(2 * size)) {
        Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
            c,
            xcb_shm_get_image(c, drawable, std::int16_t(x), std::int16_t(y), std::uint16_t(width), std::uint16_t(height),
                              ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, shmSegment_, 0),
            nullptr));
        // Fewer bytes than four a pixel means that the drawable's format is not the one the
        // callers' arithmetic relies on.
        if (!reply || reply->size < size) return std::nullopt;
        return Pixels{shmAddress_, width, height, std::size_t(width) * 4, reply->depth};
    }
    // Once shared memory has failed, the reader stays with the connection. update() relies on this
    // flag to know which buffer holds the frame.
    shmAvailable_ = false;
    Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, std::int16_t(x), std::int16_t(y), std::uint16_t(width),
                      std::uint16_t(height), ~0u),
        nullptr));
    if (!reply || std::size_t(xcb_get_image_data_length(reply.get())) < size) return std::nullopt;
    // Copied because the reply, which owns the data, is freed on return.
    copy_.assign(xcb_get_image_data(reply.get()), xcb_get_image_data(reply.get()) + size);
    return Pixels{copy_.data(), width, height, std::size_t(width) * 4, reply->depth};
}

// Reads only `changed`, given in the frame's coordinates, and writes it into a frame that read()
// returned; (x, y) is the frame's corner in the drawable. On false the frame's pixels are as they
// were, because the new ones land elsewhere first.
bool Reader::update(Pixels& frame, xcb_drawable_t drawable, int x, int y, const Area& changed) {
    auto* c = connection_.get();
    // An area that lies wholly outside the frame leaves nothing to do and counts as success.
    const Area area = changed.intersected({0, 0, frame.width, frame.height});
    if (area.empty()) return true;
    const std::size_t frameSize = frame.bytesPerRow * frame.height, rowSize = std::size_t(area.width) * 4;
    const std::uint8_t* rows = nullptr;
    Reply<xcb_get_image_reply_t> copied;
    // The frame must still be the one at the start of the present segment, with room behind it for
    // a second one. The server then writes the area at offset frameSize, clear of the frame.
    if (shmAvailable_ && frame.data == shmAddress_ && shmSize_ >= 2 * frameSize) {
        Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
            c,
            xcb_shm_get_image(c, drawable, std::int16_t(x + area.x), std::int16_t(y + area.y), std::uint16_t(area.width),
                              std::uint16_t(area.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, shmSegment_,
                              std::uint32_t(frameSize)),
            nullptr));
        if (!reply || reply->size < rowSize * area.height) return false;
        rows = shmAddress_ + frameSize;
    } else if (!shmAvailable_ && frame.data == copy_.data()) {
        copied.reset(xcb_get_image_reply(
            c,
            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, std::int16_t(x + area.x), std::int16_t(y + area.y),
                          std::uint16_t(area.width), std::uint16_t(area.height), ~0u),
            nullptr));
        if (!copied || std::size_t(xcb_get_image_data_length(copied.get())) < rowSize * area.height) return false;
        rows = xcb_get_image_data(copied.get());
    } else {
        return false;
    }
    // The area's rows arrive packed, while the frame's rows are bytesPerRow apart. For the area
    // {100, 50, 200, 30} in a 1920-wide frame, rowSize is 800 and the first row goes to byte 50 ×
    // 7680 + 400 = 384,400.
    for (int row = 0; row < area.height; ++row)
        std::memcpy(frame.data + std::size_t(area.y + row) * frame.bytesPerRow + std::size_t(area.x) * 4,
                    rows + std::size_t(row) * rowSize, rowSize);
    return true;
}

std::unique_ptr<DisplayComposer> DisplayComposer::make(Connection& connection, OptionalError& error) {
    auto* c = connection.get();
    // Presence is checked before anything is asked of an extension, since a request to a missing
    // one would close the connection for everybody who uses it.
    for (auto* id : {&xcb_composite_id, &xcb_render_id}) {
        if (!connection.hasExtension(id)) {
            error = makeError(ErrorCode::missingExtension, connection.displayName(), id == &xcb_render_id ? "RENDER" : "Composite");
            return nullptr;
        }
    }
    Reply<xcb_composite_query_version_reply_t> composite(
        xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
    Reply<xcb_render_query_version_reply_t> render(
        xcb_render_query_version_reply(c, xcb_render_query_version(c, 0, 11), nullptr));
    // Naming a window's pixmap, which the patch is built from, came with Composite 0.2.
    if (!composite || (composite->major_version == 0 && composite->minor_version < 2) || !render) {
        error = makeError(ErrorCode::missingExtension, connection.displayName(), "Composite 0.2");
        return nullptr;
    }
    std::unique_ptr<DisplayComposer> composer(new DisplayComposer(connection));
    Reply<xcb_render_query_pict_formats_reply_t> formats(
        xcb_render_query_pict_formats_reply(c, xcb_render_query_pict_formats(c), nullptr));
    if (!formats) {
        error = makeError(ErrorCode::missingExtension, connection.displayName(), "RENDER");
        return nullptr;
    }
    // Formats with an alpha channel are remembered, so that compose() blends windows that use them
    // instead of copying them.
    for (auto f = xcb_render_query_pict_formats_formats_iterator(formats.get()); f.rem; xcb_render_pictforminfo_next(&f))
        if (f.data->depth == 32 && f.data->direct.alpha_mask) composer->alphaFormats_.insert(f.data->id);
    // Maps every visual to its picture format; a window's picture has to be created with the
    // format of the window's visual.
    for (auto s = xcb_render_query_pict_formats_screens_iterator(formats.get()); s.rem; xcb_render_pictscreen_next(&s))
        for (auto d = xcb_render_pictscreen_depths_iterator(s.data); d.rem; xcb_render_pictdepth_next(&d))
            for (auto v = xcb_render_pictdepth_visuals_iterator(d.data); v.rem; xcb_render_pictvisual_next(&v))
                composer->formats_[v.data->visual] = v.data->format;
    // The lookup adds a zero for a visual that RENDER did not list, which the next check catches.
    composer->rootFormat_ = composer->formats_[connection.screen()->root_visual];
    if (!composer->rootFormat_) {
        error = makeError(ErrorCode::missingExtension, connection.displayName(), "RENDER");
        return nullptr;
    }
    const auto atoms = connection.atoms({"_NET_CLIENT_LIST", "_XROOTPMAP_ID", "ESETROOT_PMAP_ID"});
    composer->clientList_ = atoms[0];
    composer->rootPixmapAtoms_[0] = atoms[1];
    composer->rootPixmapAtoms_[1] = atoms[2];
    // The root's windows, its size and its properties are followed from here on; the tree is asked
    // at the first picture, after this, so no change falls between.
    const std::uint32_t mask =
        XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
    // This sets the connection's whole event mask on the root: selecting other root events
    // elsewhere on the same connection would replace it and leave the tree stale.
    xcb_change_window_attributes(c, connection.root(), XCB_CW_EVENT_MASK, &mask);
    composer->rootWidth_ = connection.screen()->width_in_pixels;
    composer->rootHeight_ = connection.screen()->height_in_pixels;
    return composer;
}

// The iterator is good only until tree_ next changes, as insertions and erasures move the entries.
std::vector<DisplayComposer::TopLevel>::iterator DisplayComposer::find(xcb_window_t window) {
    return std::find_if(tree_.begin(), tree_.end(), [&](const TopLevel& t) { return t.window == window; });
}

// Applies one event to the model of the root's children, in which tree_ runs from bottom to top.
// Events reported for other parents are dropped by comparing their event window with the root.
void DisplayComposer::handle(const xcb_generic_event_t* event) {
    const auto root = connection_.root();
    // Moves `window` just above `sibling`, or to the bottom when there is none.
    const auto restack = [&](xcb_window_t window, xcb_window_t sibling) {
        auto it = find(window);
        if (it == tree_.end()) return;
        // Copied before the erase, and the sibling is looked up after it, since erasing
        // invalidates iterators. With A, B, C from the bottom, putting A above B gives B, A, C. An
        // unknown sibling puts the window on top.
        const TopLevel moved = *it;
        tree_.erase(it);
        auto below = sibling == XCB_NONE ? tree_.end() : find(sibling);
        tree_.insert(sibling == XCB_NONE ? tree_.begin() : below == tree_.end() ? tree_.end() : below + 1, moved);
    };
    // The high bit marks events another client sent; masked out, they are handled like the
    // server's own.
    switch (event->response_type & 0x7f) {
    case XCB_CREATE_NOTIFY: {
        const auto* e = reinterpret_cast<const xcb_create_notify_event_t*>(event);
        // A window created after the events were selected but before the tree was asked is in the
        // tree already when its event arrives; it must not be added twice.
        if (e->parent != root || find(e->window) != tree_.end()) break;
        forgetPlaces();
        // New windows start on top, at the end. Sizes include the border on both sides: a width of
        // 100 with a border of 2 counts as 104.
        tree_.push_back({e->window, e->x, e->y, e->width + 2 * e->border_width, e->height + 2 * e->border_width});
        break;
    }
    case XCB_DESTROY_NOTIFY: {
        const auto* e = reinterpret_cast<const xcb_destroy_notify_event_t*>(event);
        if (e->event != root) break;
        forgetPlaces();
        if (auto it = find(e->window); it != tree_.end()) tree_.erase(it);
        break;
    }
    case XCB_REPARENT_NOTIFY: {
        const auto* e = reinterpret_cast<const xcb_reparent_notify_event_t*>(event);
        if (e->event != root) break;
        forgetPlaces();
        auto it = find(e->window);
        // A window that moves under another parent, such as a window manager's frame, is no longer
        // a child of the root and leaves the model.
        if (e->parent != root) {
            if (it != tree_.end()) tree_.erase(it);
        } else if (it == tree_.end()) {
            // On top, its size and kind still to be asked.
            tree_.push_back({e->window, e->x, e->y});
        }
        break;
    }
    case XCB_MAP_NOTIFY:
    case XCB_UNMAP_NOTIFY: {
        const bool map = (event->response_type & 0x7f) == XCB_MAP_NOTIFY;
        // Both pointers view the same event; only the one that fits its type is read.
        const auto* m = reinterpret_cast<const xcb_map_notify_event_t*>(event);
        const auto* u = reinterpret_cast<const xcb_unmap_notify_event_t*>(event);
        if ((map ? m->event : u->event) != root) break;
        if (auto it = find(map ? m->window : u->window); it != tree_.end()) it->mapped = map;
        break;
    }
    case XCB_CONFIGURE_NOTIFY: {
        const auto* e = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
        // The root's own change of size, which the backdrop has to follow.
        if (e->window == root) {
            rootWidth_ = e->width;
            rootHeight_ = e->height;
            break;
        }
        if (e->event != root) break;
        if (auto it = find(e->window); it != tree_.end()) {
            it->x = e->x;
            it->y = e->y;
            it->width = e->width + 2 * e->border_width;
            it->height = e->height + 2 * e->border_width;
            // Has to come last: it erases and reinserts the entry, which invalidates `it`.
            restack(e->window, e->above_sibling);
        }
        break;
    }
    // Sent when a window moves because its parent was resized; the size and the stacking stay as
    // they are.
    case XCB_GRAVITY_NOTIFY: {
        const auto* e = reinterpret_cast<const xcb_gravity_notify_event_t*>(event);
        if (e->event != root) break;
        if (auto it = find(e->window); it != tree_.end()) {
            it->x = e->x;
            it->y = e->y;
        }
        break;
    }
    case XCB_CIRCULATE_NOTIFY: {
        const auto* e = reinterpret_cast<const xcb_circulate_notify_event_t*>(event);
        if (e->event != root) break;
        if (auto it = find(e->window); it != tree_.end()) {
            const TopLevel moved = *it;
            tree_.erase(it);
            if (e->place == XCB_PLACE_ON_TOP)
                tree_.push_back(moved);
            else
                tree_.insert(tree_.begin(), moved);
        }
        break;
    }
    case XCB_PROPERTY_NOTIFY: {
        const auto* e = reinterpret_cast<const xcb_property_notify_event_t*>(event);
        if (e->window != root) break;
        // Only forgets the cached value. The property is read again when the next picture needs
        // it, so a burst of changes costs one read.
        if (e->atom == clientList_) clients_.reset();
        if (e->atom == rootPixmapAtoms_[0] || e->atom == rootPixmapAtoms_[1]) wallpaperNamed_.reset();
        break;
    }
    default: break;
    }
}

// Makes sure that every entry of tree_ is fully described. False means that the tree itself could
// not be asked; a window that vanishes on the way is merely dropped.
bool DisplayComposer::ensureTree() {
    auto* c = connection_.get();
    if (!treeKnown_) {
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, connection_.root()), nullptr));
        if (!tree) return false;
        const auto* children = xcb_query_tree_children(tree.get());
        tree_.clear();
        // The server lists the children from bottom to top, the order tree_ keeps.
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) tree_.push_back({children[i]});
        treeKnown_ = true;
    }
    // What events do not tell, once for each window: its kind, visual and, when it came by a
    // reparent, its size; what changes later, its events tell.
    std::vector<std::pair<xcb_get_window_attributes_cookie_t, xcb_get_geometry_cookie_t>> asked;
    // Sends every question before the first reply is awaited, so many new windows cost about one
    // round trip.
    for (const auto& t : tree_)
        if (!t.known) asked.emplace_back(xcb_get_window_attributes(c, t.window), xcb_get_geometry(c, t.window));
    if (asked.empty()) return true;
    std::set<xcb_window_t> gone;
    // Counts only the entries that were asked about. It matches `asked` because both loops walk
    // tree_ in the same order and nothing alters the tree between them.
    std::size_t i = 0;
    for (auto& t : tree_) {
        if (t.known) continue;
        Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(c, asked[i].first, nullptr));
        Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, asked[i].second, nullptr));
        ++i;
        // The window was destroyed before the server got to the question. It is removed after the
        // loop, because erasing here would upset the walk.
        if (!a || !g) {
            gone.insert(t.window);
            continue;
        }
        // Replaces the whole entry by position, so this list must keep the order of TopLevel's
        // fields. The `true` after the map state marks the entry as known.
        t = {t.window,
             g->x,
             g->y,
             g->width + 2 * g->border_width,
             g->height + 2 * g->border_width,
             a->map_state == XCB_MAP_STATE_VIEWABLE,
             true,
             a->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT,
             a->visual};
    }
    std::erase_if(tree_, [&](const TopLevel& t) { return gone.count(t.window) > 0; });
    return true;
}

// Remembers failures as well as answers, so a window that is gone does not cost a round trip for
// every picture.
std::optional<xcb_window_t> DisplayComposer::topLevel(xcb_window_t window) {
    if (auto known = topLevels_.find(window); known != topLevels_.end()) return known->second;
    const auto top = connection_.topLevel(window);
    topLevels_[window] = top;
    return top;
}

// The connection must outlive the composer, since everything released here lives on the server.
// The flush sends the requests, which xcb would otherwise keep in its buffer.
DisplayComposer::~DisplayComposer() {
    auto* c = connection_.get();
    releaseRedirections({});
    releaseBackdrop();
    if (wallpaperPicture_) xcb_render_free_picture(c, wallpaperPicture_);
    if (targetPicture_) xcb_render_free_picture(c, targetPicture_);
    if (target_) xcb_free_pixmap(c, target_);
    if (copyGC_) xcb_free_gc(c, copyGC_);
    xcb_flush(c);
}

// Keeps the pixmap while the size stays the same and replaces it otherwise. The graphics context
// is made once: it fits any later target, as all of them have the root's depth and screen.
void DisplayComposer::ensureTarget(int width, int height) {
    auto* c = connection_.get();
    if (target_ && targetWidth_ == width && targetHeight_ == height) return;
    if (targetPicture_) xcb_render_free_picture(c, targetPicture_);
    if (target_) xcb_free_pixmap(c, target_);
    target_ = xcb_generate_id(c);
    targetPicture_ = xcb_generate_id(c);
    xcb_create_pixmap(c, connection_.screen()->root_depth, target_, connection_.root(), width, height);
    xcb_render_create_picture(c, targetPicture_, target_, rootFormat_, 0, nullptr);
    if (!copyGC_) {
        copyGC_ = xcb_generate_id(c);
        // Including inferiors makes a copy from the root contain the windows on it; by default
        // their areas would be clipped out. Turning graphics exposures off spares an event for
        // each copy. The values follow the order of the mask's bits.
        const std::uint32_t values[] = {XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS, 0};
        xcb_create_gc(c, copyGC_, target_, XCB_GC_SUBWINDOW_MODE | XCB_GC_GRAPHICS_EXPOSURES, values);
    }
    targetWidth_ = width;
    targetHeight_ = height;
}

// Ends the redirection of every window not in `keep`; an empty set ends them all.
void DisplayComposer::releaseRedirections(const std::set<xcb_window_t>& keep) {
    // Windows gone meanwhile make this fail with an error event, which is ignored.
    for (auto window : redirected_)
        if (!keep.count(window))
            xcb_composite_unredirect_window(connection_.get(), window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    std::erase_if(redirected_, [&](xcb_window_t w) { return !keep.count(w); });
}

// Makes a window as large as the root that takes over the root's background, so that clearing it
// paints what lies behind all windows into a pixmap that can be read. False means that there is
// none, and a refused redirection is remembered so that it is not tried for each picture.
bool DisplayComposer::ensureBackdrop(int width, int height) {
    auto* c = connection_.get();
    if (backdrop_ && backdropWidth_ == width && backdropHeight_ == height) return true;
    releaseBackdrop();
    // Without an input shape it would take the clicks meant for the desktop.
    if (backdropRefused_ || !connection_.hasExtension(&xcb_shape_id)) return false;
    const auto* screen = connection_.screen();
    backdrop_ = xcb_generate_id(c);
    // A parent-relative background needs the parent's depth, hence root_depth below.
    // Override-redirect keeps the window manager from framing or placing the window.
    const std::uint32_t values[] = {XCB_BACK_PIXMAP_PARENT_RELATIVE, 1};
    xcb_create_window(c, screen->root_depth, backdrop_, screen->root, 0, 0, std::uint16_t(width), std::uint16_t(height),
                      0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT, values);
    // Zero rectangles make the input region empty, so clicks pass through. This is set before the
    // window is mapped.
    xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, backdrop_, 0, 0, 0,
                         nullptr);
    // Manually redirected it is never drawn on the screen, nor does it hide any of the root from it.
    // A compositing manager holds that redirection for itself: then there is no backdrop.
    Reply<xcb_generic_error_t> refused(xcb_request_check(
        c, xcb_composite_redirect_window_checked(c, backdrop_, XCB_COMPOSITE_REDIRECT_MANUAL)));
    if (refused) {
        backdropRefused_ = true;
        releaseBackdrop();
        return false;
    }
    // Lowered before it is mapped, so that it does not appear above other windows in the stacking
    // even for a moment.
    const std::uint32_t bottom = XCB_STACK_MODE_BELOW;
    xcb_configure_window(c, backdrop_, XCB_CONFIG_WINDOW_STACK_MODE, &bottom);
    xcb_map_window(c, backdrop_);
    // A window's pixmap can be named only while the window is viewable, so this has to follow the
    // mapping.
    backdropPixmap_ = xcb_generate_id(c);
    xcb_composite_name_window_pixmap(c, backdrop_, backdropPixmap_);
    backdropPicture_ = xcb_generate_id(c);
    xcb_render_create_picture(c, backdropPicture_, backdropPixmap_, rootFormat_, 0, nullptr);
    backdropWidth_ = width;
    backdropHeight_ = height;
    return true;
}

// Zeroes the ids and sizes, so a second call does nothing and ensureBackdrop() starts anew.
// backdropRefused_ is kept.
void DisplayComposer::releaseBackdrop() {
    auto* c = connection_.get();
    if (backdropPicture_) xcb_render_free_picture(c, backdropPicture_);
    if (backdropPixmap_) xcb_free_pixmap(c, backdropPixmap_);
    if (backdrop_) xcb_destroy_window(c, backdrop_);
    backdrop_ = backdropPixmap_ = backdropPicture_ = 0;
    backdropWidth_ = backdropHeight_ = 0;
}

// Paints what lies behind all windows into the target: from the backdrop if there is one, else
// from the named wallpaper. False means that neither could be used, and compose() then fills with
// black. It relies on the clip that compose() has set, which confines the painting to the holes.
bool DisplayComposer::paintBackground(const Monitor& monitor, std::optional<xcb_pixmap_t> wallpaper,
                                      const std::vector<xcb_rectangle_t>& holes, int rootWidth, int rootHeight) {
    auto* c = connection_.get();
    // The sources are laid out like the root, the target like the monitor. For a monitor at x =
    // 1920, the source's column 1920 lands in the target's column 0.
    const auto paint = [&](xcb_render_picture_t source) {
        xcb_render_composite(c, XCB_RENDER_PICT_OP_SRC, source, XCB_NONE, targetPicture_, std::int16_t(monitor.x),
                             std::int16_t(monitor.y), 0, 0, 0, 0, std::uint16_t(monitor.width),
                             std::uint16_t(monitor.height));
    };
    // The root's background as it is now, a colour or a tile: cleared afresh where it is needed.
    if (ensureBackdrop(rootWidth, rootHeight)) {
        // The holes are in the monitor's coordinates and the backdrop in the root's, so the
        // monitor's corner is added back.
        for (const auto& hole : holes)
            xcb_clear_area(c, 0, backdrop_, std::int16_t(hole.x + monitor.x), std::int16_t(hole.y + monitor.y),
                           hole.width, hole.height);
        paint(backdropPicture_);
        return true;
    }
    // Else the wallpaper a desktop names, as compositing managers draw it.
    if (!wallpaper || !*wallpaper) return false;
    if (*wallpaper != wallpaper_) {
        if (wallpaperPicture_) xcb_render_free_picture(c, wallpaperPicture_);
        // Cleared before the new pixmap is examined, so that after a failure the freed picture is
        // not used and the next call tries again.
        wallpaper_ = wallpaperPicture_ = 0;
        Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, *wallpaper), nullptr));
        // The picture is created with the root's format, which demands a pixmap of the root's
        // depth. A pixmap that no longer exists gives no geometry.
        if (!geometry || geometry->depth != connection_.screen()->root_depth) return false;
        wallpaper_ = *wallpaper;
        wallpaperPicture_ = xcb_generate_id(c);
        // A wallpaper smaller than the root is tiled across it.
        const std::uint32_t repeat = XCB_RENDER_REPEAT_NORMAL;
        xcb_render_create_picture(c, wallpaperPicture_, wallpaper_, rootFormat_, XCB_RENDER_CP_REPEAT, &repeat);
    }
    paint(wallpaperPicture_);
    return true;
}

// Finds the root's children that belong to `processes`. The frame of a managed window belongs to
// the window manager, so the client inside is matched by its process and the frame above it is
// returned.
std::set<xcb_window_t> DisplayComposer::windowsOf(const std::set<int>& processes,
                                                  const std::vector<xcb_window_t>& topLevels) {
    // Managed windows sit in frames of the window manager's own; the rest are top-level themselves.
    std::vector<xcb_window_t> windows = topLevels;
    if (!clients_) {
        auto list = connection_.property(connection_.requestProperty(connection_.root(), clientList_));
        // A missing list is kept as an empty one, so it is not asked for again until its property
        // changes.
        clients_ = list ? list->values() : std::vector<std::uint32_t>{};
    }
    windows.insert(windows.end(), clients_->begin(), clients_->end());
    // Built afresh from the windows present now: known owners are carried over, and only new
    // windows are asked about, all of them before the first answer is awaited.
    std::unordered_map<xcb_window_t, int> owners;
    std::vector<std::pair<xcb_window_t, xcb_res_query_client_ids_cookie_t>> asked;
    for (auto w : windows) {
        if (auto known = owners_.find(w); known != owners_.end()) owners[w] = known->second;
        else asked.emplace_back(w, connection_.requestOwner(w));
    }
    for (auto& [w, cookie] : asked) owners[w] = connection_.owner(cookie);
    owners_ = std::move(owners);  // forgets windows that are gone
    // Where a window sits is asked again whenever a window comes, goes or changes parent at the
    // root: the window manager reparents a new window into its frame after it was first seen at the top.
    std::set<xcb_window_t> result;
    for (const auto& [w, pid] : owners_)
        if (processes.count(pid))
            if (auto top = topLevel(w)) result.insert(*top);
    return result;
}

namespace {
// The rectangle at (x, y), width × height, within (0, 0) to the bounds; none when nothing of it is.
std::optional<xcb_rectangle_t> intersection(int x, int y, int width, int height, int boundsWidth, int boundsHeight) {
    // A window at x = -50 that is 200 wide gives left 0 and right 150, so 150 columns remain.
    const int left = std::max(x, 0), top = std::max(y, 0);
    const int right = std::min(x + width, boundsWidth), bottom = std::min(y + height, boundsHeight);
    if (left >= right || top >= bottom) return std::nullopt;
    return xcb_rectangle_t{std::int16_t(left), std::int16_t(top), std::uint16_t(right - left), std::uint16_t(bottom - top)};
}
bool meets(const xcb_rectangle_t& a, const xcb_rectangle_t& b) {
    // Edges are half-open: a rectangle that ends at 100 does not meet one that starts at 100.
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}
}  // namespace

// Gives none when the monitor is empty or the windows cannot be listed. With nothing to leave out,
// the answer is the root alone; otherwise it adds the patched area, in the monitor's coordinates,
// and the pixmap that holds it. That pixmap stays the composer's and is drawn over by the next
// call.
std::optional<DisplayComposer::Composed> DisplayComposer::compose(const Monitor& monitor,
                                                                 const std::vector<std::uint32_t>& excluded,
                                                                 const std::set<int>& excludedProcesses) {
    auto* c = connection_.get();
    const auto root = connection_.root();
    if (monitor.width <= 0 || monitor.height <= 0) return std::nullopt;

    // The outer optional says whether the properties were read, the inner one whether they named a
    // pixmap, so a desktop without a wallpaper is not asked for each picture.
    if (!wallpaperNamed_) {
        const auto wallpaperCookies = {connection_.requestProperty(root, rootPixmapAtoms_[0]),
                                       connection_.requestProperty(root, rootPixmapAtoms_[1])};
        std::optional<xcb_pixmap_t> wallpaper;
        // Both replies are collected even when the first one settles it; the first property that
        // holds a pixmap wins.
        for (auto cookie : wallpaperCookies) {
            auto value = connection_.property(cookie);
            if (!wallpaper && value && value->type == XCB_ATOM_PIXMAP && !value->values().empty())
                wallpaper = value->values().front();
        }
        wallpaperNamed_ = wallpaper;
    }
    const auto wallpaper = *wallpaperNamed_;
    if (!ensureTree()) return std::nullopt;

    // Holds children of the root, not the windows given: excluding a client window leaves out its
    // frame as well.
    std::set<xcb_window_t> leftOut;
    for (auto window : excluded)
        if (auto top = topLevel(window)) leftOut.insert(*top);
    if (!excludedProcesses.empty()) {
        std::vector<xcb_window_t> children;
        for (const auto& t : tree_) children.push_back(t.window);
        leftOut.merge(windowsOf(excludedProcesses, children));
    }

    // Bottom to top, in the monitor's coordinates.
    struct Shown {
        xcb_window_t window;
        xcb_render_pictformat_t format;
        xcb_rectangle_t area;
    };
    std::vector<Shown> shown;
    std::vector<xcb_rectangle_t> holes;
    for (const auto& t : tree_) {
        // Unmapped and input-only windows show nothing, and the composer's own backdrop must not
        // be taken for a window of the desktop.
        if (!t.known || !t.mapped || !t.inputOutput || t.window == backdrop_) continue;
        const auto placed =
            intersection(t.x - monitor.x, t.y - monitor.y, t.width, t.height, monitor.width, monitor.height);
        if (!placed) continue;
        if (leftOut.count(t.window)) {
            holes.push_back(*placed);
            continue;
        }
        const auto format = formats_.find(t.visual);
        // The area is kept unclipped, unlike a hole, because the window's pixmap is later drawn
        // from its own corner. A window whose visual has no known format is not redrawn.
        if (format != formats_.end())
            shown.push_back({t.window, format->second,
                             xcb_rectangle_t{std::int16_t(t.x - monitor.x), std::int16_t(t.y - monitor.y),
                                             std::uint16_t(t.width), std::uint16_t(t.height)}});
    }

    if (holes.empty()) {
        // Nothing is hidden any more, so the windows go back to being drawn directly and the
        // backdrop is given up.
        releaseRedirections({});
        releaseBackdrop();
        return Composed{root, monitor.x, monitor.y, {}, XCB_NONE};
    }
    // The patch: the screen where the left-out windows' box lies, and beneath them what they hide.
    Area patched;
    for (const auto& hole : holes) patched = patched.united({hole.x, hole.y, hole.width, hole.height});
    ensureTarget(monitor.width, monitor.height);
    // Fills the box with the screen as it is, left-out windows included. From the next line on the
    // clip lets only the holes be repainted, so the rest of the box keeps the real screen.
    xcb_copy_area(c, root, target_, copyGC_, std::int16_t(monitor.x + patched.x), std::int16_t(monitor.y + patched.y),
                  std::int16_t(patched.x), std::int16_t(patched.y), std::uint16_t(patched.width),
                  std::uint16_t(patched.height));
    xcb_render_set_picture_clip_rectangles(c, targetPicture_, 0, 0, std::uint32_t(holes.size()), holes.data());
    if (!paintBackground(monitor, wallpaper, holes, rootWidth_, rootHeight_)) {
        const xcb_rectangle_t all{0, 0, std::uint16_t(monitor.width), std::uint16_t(monitor.height)};
        xcb_render_fill_rectangles(c, XCB_RENDER_PICT_OP_SRC, targetPicture_, {0, 0, 0, 0xffff}, 1, &all);
    }
    // Only windows that meet a hole have to be drawn again; elsewhere the copy already shows them
    // rightly.
    std::set<xcb_window_t> needed;
    for (const auto& s : shown)
        if (std::any_of(holes.begin(), holes.end(), [&](const xcb_rectangle_t& h) { return meets(s.area, h); }))
            needed.insert(s.window);
    // A window redirected now gets its own pixmap with what the screen showed, and the server
    // paints its background over the parts that were hidden.
    for (auto window : needed)
        if (!redirected_.count(window))
            xcb_composite_redirect_window(c, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    // Ends the redirection of windows that no longer meet a hole. redirected_ must equal `needed`
    // afterwards, or the next picture would redirect a window twice or miss one.
    releaseRedirections(needed);
    redirected_ = needed;
    // From bottom to top, so that upper windows cover lower ones as on the screen.
    for (const auto& s : shown) {
        if (!needed.count(s.window)) continue;
        // Named anew for each picture, because a window gets a new pixmap when its size changes
        // and an old name would keep showing the old contents.
        const auto pixmap = xcb_generate_id(c);
        const auto picture = xcb_generate_id(c);
        // A window unmapped meanwhile makes these fail with an error event, which is ignored.
        xcb_composite_name_window_pixmap(c, s.window, pixmap);
        xcb_render_create_picture(c, picture, pixmap, s.format, 0, nullptr);
        // Windows with alpha are blended over what is beneath them; the others simply replace it.
        const auto op = alphaFormats_.count(s.format) ? XCB_RENDER_PICT_OP_OVER : XCB_RENDER_PICT_OP_SRC;
        xcb_render_composite(c, op, picture, XCB_NONE, targetPicture_, 0, 0, 0, 0, s.area.x, s.area.y, s.area.width,
                             s.area.height);
        xcb_render_free_picture(c, picture);
        xcb_free_pixmap(c, pixmap);
    }
    const std::uint32_t noClip = XCB_NONE;
    xcb_render_change_picture(c, targetPicture_, XCB_RENDER_CP_CLIP_MASK, &noClip);
    return Composed{root, monitor.x, monitor.y, patched, target_};
}

// The XFIXES extension must be present and its version announced on this connection before the
// call. Gives none when the server does not answer or sends fewer pixels than the size calls for.
std::optional<Cursor> readCursor(Connection& connection) {
    auto* c = connection.get();
    Reply<xcb_xfixes_get_cursor_image_reply_t> reply(
        xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
    if (!reply) return std::nullopt;
    Cursor cursor;
    cursor.x = reply->x;
    cursor.y = reply->y;
    // The reported position is that of the hotspot: with the pointer at x = 500 and the hotspot 4
    // pixels in, the image begins at 496.
    cursor.left = reply->x - reply->xhot;
    cursor.top = reply->y - reply->yhot;
    cursor.width = reply->width;
    cursor.height = reply->height;
    cursor.serial = reply->cursor_serial;
    const auto* data = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
    const int length = xcb_xfixes_get_cursor_image_cursor_image_length(reply.get());
    if (length < cursor.width * cursor.height) return std::nullopt;
    cursor.argb.assign(data, data + std::size_t(cursor.width) * cursor.height);
    return cursor;
}

// (originX, originY) is the place of the pixels' corner in the cursor's coordinates. Parts of the
// cursor beyond the picture are skipped pixel by pixel, so it may hang over any edge.
void drawCursor(const Cursor& cursor, Pixels& pixels, int originX, int originY) {
    for (int cy = 0; cy < cursor.height; ++cy) {
        const int y = cursor.top - originY + cy;
        if (y < 0 || y >= pixels.height) continue;
        for (int cx = 0; cx < cursor.width; ++cx) {
            const int x = cursor.left - originX + cx;
            if (x < 0 || x >= pixels.width) continue;
            const std::uint32_t s = cursor.argb[std::size_t(cy) * cursor.width + cx];
            const unsigned alpha = s >> 24;
            if (!alpha) continue;
            auto* d = pixels.data + std::size_t(y) * pixels.bytesPerRow + std::size_t(x) * 4;
            // Covers the three colour bytes, lowest first, and leaves the fourth as it is.
            for (int k = 0; k < 3; ++k) {
                const unsigned source = (s >> (8 * k)) & 0xff;
                // The cursor's colours are already multiplied by their alpha, so only the
                // picture's share is scaled: source 128 with alpha 128 over 200 gives 128 + 200 ×
                // 127 / 255 = 227. The minimum keeps a colour brighter than its alpha allows from
                // wrapping round.
                d[k] = std::uint8_t(std::min(255u, source + d[k] * (255 - alpha) / 255));
            }
        }
    }
}

}  // namespace platform::screencapture::x11
