/*
 * Reads pixels of X11 drawables, builds a picture of one monitor with chosen windows left out, and
 * draws the pointer over captured pixels. DisplayComposer::make has the server keep the contents
 * of the root's child windows in pixmaps of their own, and compose stacks these into one target
 * pixmap. Reader::read fetches a drawable, such as that target, into memory, through a shared
 * segment where the server can attach one and through the connection otherwise.
 */
#include "platform/screencapture/linux/X11Capture.h"

#include <xcb/composite.h>
#include <xcb/xfixes.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace platform::screencapture::x11 {

// An answer to the version query does not prove that the server can reach this machine's memory;
// the attach in ensureSegment shows that.
Reader::Reader(Connection& connection) : connection_(connection) {
    auto* c = connection_.get();
    if (!connection_.hasExtension(&xcb_shm_id)) return;
    Reply<xcb_shm_query_version_reply_t> version(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
    shmAvailable_ = version != nullptr;
}

Reader::~Reader() { releaseSegment(); }

void Reader::releaseSegment() {
    if (shmSegment_) xcb_shm_detach(connection_.get(), shmSegment_);
    if (shmAddress_) shmdt(shmAddress_);
    shmSegment_ = 0;
    shmAddress_ = nullptr;
    shmSize_ = 0;
}

// The segment only grows: after an 800 × 600 read (1,920,000 bytes), one of 640 × 480 (1,228,800
// bytes) reuses it, while 1024 × 768 (3,145,728 bytes) replaces it. On failure none is kept, since
// the old one is released first.
bool Reader::ensureSegment(std::size_t size) {
    if (shmSegment_ && shmSize_ >= size) return true;
    releaseSegment();
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        return false;
    }
    auto* c = connection_.get();
    const auto segment = xcb_generate_id(c);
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

// The returned pixels point into the segment or copy_, so they hold only until the next read or
// the Reader's end.
std::optional<Pixels> Reader::read(xcb_drawable_t drawable, int width, int height) {
    auto* c = connection_.get();
    if (width <= 0 || height <= 0) return std::nullopt;
    const std::size_t size = std::size_t(width) * height * 4;
    if (shmAvailable_ && ensureSegment(size)) {
        Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
            c, xcb_shm_get_image(c, drawable, 0, 0, width, height, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, shmSegment_, 0),
            nullptr));
        // A drawable with smaller pixels gives too few bytes: 100 × 50 at 16 bits makes 10,000
        // where 20,000 are needed. A failure here, as for a window that has gone, leaves shared
        // memory in use for the next read.
        if (!reply || reply->size < size) return std::nullopt;
        return Pixels{shmAddress_, width, height, std::size_t(width) * 4, reply->depth};
    }
    // Reached when no segment could be had; later reads then go straight through the connection,
    // as nothing sets the flag again.
    shmAvailable_ = false;
    Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, 0, 0, width, height, ~0u), nullptr));
    if (!reply || std::size_t(xcb_get_image_data_length(reply.get())) < size) return std::nullopt;
    copy_.assign(xcb_get_image_data(reply.get()), xcb_get_image_data(reply.get()) + size);
    return Pixels{copy_.data(), width, height, std::size_t(width) * 4, reply->depth};
}

std::unique_ptr<DisplayComposer> DisplayComposer::make(Connection& connection, OptionalError& error) {
    auto* c = connection.get();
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
    // Naming a window's pixmap needs Composite 0.2, so 0.1 is refused while 0.4 or 1.0 passes.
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
    for (auto f = xcb_render_query_pict_formats_formats_iterator(formats.get()); f.rem; xcb_render_pictforminfo_next(&f))
        if (f.data->depth == 32 && f.data->direct.alpha_mask) composer->alphaFormats_.insert(f.data->id);
    for (auto s = xcb_render_query_pict_formats_screens_iterator(formats.get()); s.rem; xcb_render_pictscreen_next(&s))
        for (auto d = xcb_render_pictscreen_depths_iterator(s.data); d.rem; xcb_render_pictdepth_next(&d))
            for (auto v = xcb_render_pictdepth_visuals_iterator(d.data); v.rem; xcb_render_pictvisual_next(&v))
                composer->formats_[v.data->visual] = v.data->format;
    // A root visual that the server does not list yields 0 here, which the check after the
    // redirection turns into an error.
    composer->rootFormat_ = composer->formats_[connection.screen()->root_visual];
    composer->clientList_ = connection.atom("_NET_CLIENT_LIST");
    // Automatic redirection gives each child of the root its own off-screen storage while the
    // server goes on drawing it to the screen, so the desktop looks unchanged.
    Reply<xcb_generic_error_t> redirect(xcb_request_check(
        c, xcb_composite_redirect_subwindows_checked(c, connection.root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC)));
    if (redirect || !composer->rootFormat_) {
        error = makeError(ErrorCode::serverRefused, connection.displayName(), "redirection");
        return nullptr;
    }
    return composer;
}

// Replaces the target only when the size changes. The graphics context outlives it, because it
// fits any drawable of the same root and depth; with exposures on, copies from the root would send
// events back.
void DisplayComposer::ensureTarget(int width, int height) {
    auto* c = connection_.get();
    if (target_ && targetWidth_ == width && targetHeight_ == height) return;
    if (targetPicture_) xcb_render_free_picture(c, targetPicture_);
    if (target_) xcb_free_pixmap(c, target_);
    target_ = xcb_generate_id(c);
    targetPicture_ = xcb_generate_id(c);
    xcb_create_pixmap(c, connection_.screen()->root_depth, target_, connection_.root(), width, height);
    xcb_render_create_picture(c, targetPicture_, target_, rootFormat_, 0, nullptr);
    if (!backgroundGC_) {
        backgroundGC_ = xcb_generate_id(c);
        const std::uint32_t noExposures = 0;
        xcb_create_gc(c, backgroundGC_, target_, XCB_GC_GRAPHICS_EXPOSURES, &noExposures);
    }
    targetWidth_ = width;
    targetHeight_ = height;
}

// Gives the top-level windows that are, or contain, a window of these processes. Requests for
// unknown owners go out before the first answer is awaited, so ten new windows need not cost ten
// round trips. A window in both lists is kept once.
std::set<xcb_window_t> DisplayComposer::windowsOf(const std::set<int>& processes,
                                                  const std::vector<xcb_window_t>& topLevels) {
    // Managed windows sit in frames of the window manager's own; the rest are top-level themselves.
    std::vector<xcb_window_t> windows = topLevels;
    if (auto list = connection_.property(connection_.requestProperty(connection_.root(), clientList_)))
        for (auto client : list->values()) windows.push_back(client);
    std::unordered_map<xcb_window_t, int> owners;
    std::vector<std::pair<xcb_window_t, xcb_res_query_client_ids_cookie_t>> asked;
    for (auto w : windows) {
        if (auto known = owners_.find(w); known != owners_.end()) owners[w] = known->second;
        else asked.emplace_back(w, connection_.requestOwner(w));
    }
    for (auto& [w, cookie] : asked) owners[w] = connection_.owner(cookie);
    owners_ = std::move(owners);  // forgets windows that are gone
    // Where a window sits is asked every time: the window manager reparents a new window into its
    // frame after the window was first seen at the top.
    std::set<xcb_window_t> result;
    for (const auto& [w, pid] : owners_)
        if (processes.count(pid))
            if (auto top = connection_.topLevel(w)) result.insert(*top);
    return result;
}

std::optional<xcb_pixmap_t> DisplayComposer::compose(const Monitor& monitor, const std::vector<std::uint32_t>& excluded,
                                                     const std::set<int>& excludedProcesses) {
    auto* c = connection_.get();
    if (monitor.width <= 0 || monitor.height <= 0) return std::nullopt;
    ensureTarget(monitor.width, monitor.height);

    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, connection_.root()), nullptr));
    if (!tree) return std::nullopt;
    const auto* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());

    std::set<xcb_window_t> leftOut;
    // Only children of the root are drawn below, so an excluded window is translated to the one
    // that contains it, often the window manager's frame.
    for (auto window : excluded)
        if (auto top = connection_.topLevel(window)) leftOut.insert(*top);
    if (!excludedProcesses.empty())
        leftOut.merge(windowsOf(excludedProcesses, std::vector<xcb_window_t>(children, children + count)));

    std::vector<xcb_get_window_attributes_cookie_t> attributes(count);
    std::vector<xcb_get_geometry_cookie_t> geometries(count);
    for (int i = 0; i < count; ++i) {
        attributes[i] = xcb_get_window_attributes(c, children[i]);
        geometries[i] = xcb_get_geometry(c, children[i]);
    }

    const xcb_rectangle_t all{0, 0, std::uint16_t(monitor.width), std::uint16_t(monitor.height)};
    xcb_render_fill_rectangles(c, XCB_RENDER_PICT_OP_SRC, targetPicture_, {0, 0, 0, 0xffff}, 1, &all);
    // The desktop background where no window lies; under a window that is left out it stays black,
    // since the root keeps no pixels there.
    xcb_copy_area(c, connection_.root(), target_, backgroundGC_, std::int16_t(monitor.x), std::int16_t(monitor.y), 0, 0,
                  std::uint16_t(monitor.width), std::uint16_t(monitor.height));
    // Bottom to top, each window's own pixmap over what lies below it.
    for (int i = 0; i < count; ++i) {
        // Both answers are taken before any window is skipped, since an uncollected reply would
        // stay queued in the connection.
        Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(c, attributes[i], nullptr));
        Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, geometries[i], nullptr));
        // No answer means the window went after the tree was read; unmapped windows have no pixmap
        // to name, and input-only ones have no pixels.
        if (!a || !g || a->map_state != XCB_MAP_STATE_VIEWABLE || a->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) continue;
        if (leftOut.count(children[i])) continue;
        // Geometry leaves the border out but the window's pixmap includes it: 800 × 600 with a
        // border of 2 makes 804 × 604.
        const int width = g->width + 2 * g->border_width, height = g->height + 2 * g->border_width;
        const int x = g->x - monitor.x, y = g->y - monitor.y;
        // On a monitor at x 1920, a window 200 wide at 1800 gets x = -120 and shows its last 80
        // columns; one at 1700 ends at -20 and is skipped.
        if (x >= monitor.width || y >= monitor.height || x + width <= 0 || y + height <= 0) continue;
        const auto format = formats_.find(a->visual);
        if (format == formats_.end()) continue;
        // Named afresh for each picture, because a resized window gets a new pixmap and an older
        // name would keep the old contents.
        const auto pixmap = xcb_generate_id(c);
        const auto picture = xcb_generate_id(c);
        // A window unmapped meanwhile makes these fail with an error event, which is ignored.
        xcb_composite_name_window_pixmap(c, children[i], pixmap);
        xcb_render_create_picture(c, picture, pixmap, format->second, 0, nullptr);
        // Only formats with alpha are blended, so translucent windows show what lies below; the
        // others overwrite it.
        const auto op = alphaFormats_.count(format->second) ? XCB_RENDER_PICT_OP_OVER : XCB_RENDER_PICT_OP_SRC;
        xcb_render_composite(c, op, picture, XCB_NONE, targetPicture_, 0, 0, 0, 0, std::int16_t(x), std::int16_t(y),
                             std::uint16_t(width), std::uint16_t(height));
        xcb_render_free_picture(c, picture);
        xcb_free_pixmap(c, pixmap);
    }
    return target_;
}

std::optional<Cursor> readCursor(Connection& connection) {
    auto* c = connection.get();
    Reply<xcb_xfixes_get_cursor_image_reply_t> reply(
        xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
    if (!reply) return std::nullopt;
    Cursor cursor;
    cursor.x = reply->x;
    cursor.y = reply->y;
    // The server reports where the hotspot is, so the image starts that much further left and up:
    // x 500 with xhot 4 gives left = 496.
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

// originX and originY say where the picture's top-left pixel lies in root coordinates; parts of
// the pointer outside the picture are skipped.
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
            for (int k = 0; k < 3; ++k) {
                const unsigned source = (s >> (8 * k)) & 0xff;
                // Cursor colours come already multiplied by alpha, so only the picture's share is
                // scaled: alpha 128, source 64 and d[k] 200 give 64 + 200 * 127 / 255 = 163. The
                // pixel's fourth byte is left alone.
                d[k] = std::uint8_t(std::min(255u, source + d[k] * (255 - alpha) / 255));
            }
        }
    }
}

}  // namespace platform::screencapture::x11
