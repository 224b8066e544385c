#pragma once

// The steps of one captured picture on X11, kept apart from the stream so that benchmarks can
// time each of them. Everything here lives on the stream's capture thread.
#include "platform/screencapture/ScreenCapture.h"
#include "platform/screencapture/core/Scaling.h"
#include "platform/screencapture/x11/X11.h"

#include <xcb/render.h>
#include <xcb/shm.h>

#include <set>
#include <unordered_map>

namespace platform::screencapture::x11 {

// Pixels read from the server, and their fitting into the output size, are the core's.
using core::Area;
using core::Pixels;
using core::scaleToFit;

// Reads a drawable's pixels, through shared memory where the server offers it.
class Reader {
public:
    explicit Reader(Connection& connection);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // `width` × `height` pixels from (`x`, `y`) of `drawable`, in the reader's memory until the next read.
    std::optional<Pixels> read(xcb_drawable_t drawable, int x, int y, int width, int height);
    std::optional<Pixels> read(xcb_drawable_t drawable, int width, int height) { return read(drawable, 0, 0, width, height); }
    // `area` of `frame`, what the last read gave, read again in place from the same place.
    bool update(Pixels& frame, xcb_drawable_t drawable, int x, int y, const core::Area& area);
    bool usesSharedMemory() const { return shmAvailable_; }

private:
    bool ensureSegment(std::size_t size);
    void releaseSegment();

    Connection& connection_;
    bool shmAvailable_ = false;
    xcb_shm_seg_t shmSegment_ = 0;
    std::uint8_t* shmAddress_ = nullptr;
    std::size_t shmSize_ = 0;
    std::vector<std::uint8_t> copy_;  // without shared memory
};

// The pictures of a display without some windows. The display is the root as it is, read without
// any redirection; where one of those windows stands, what lies beneath it is composed on the server
// in a pixmap of its own, read over the root's pixels before the picture goes anywhere: the desktop's
// background and the other windows, from their own pixmaps. Only windows under a left-out one are
// redirected, and only while one is visible. The root's windows, their places and stacking, the
// client list and the wallpaper are followed by their events (`handle`) rather than asked for each
// picture.
class DisplayComposer {
public:
    static std::unique_ptr<DisplayComposer> make(Connection& connection, OptionalError& error);
    ~DisplayComposer();
    DisplayComposer(const DisplayComposer&) = delete;
    DisplayComposer& operator=(const DisplayComposer&) = delete;

    // Where the picture of `monitor` can be read: the root, at the monitor's place, except in `patched`
    // (of the monitor), where left-out windows stand: read that from `patch` at its origin, composed
    // there of what lies beneath them. Left out are `excludedWindows` and every window of the
    // processes `excludedProcesses`, also those opened later.
    struct Composed {
        xcb_drawable_t drawable = 0;
        int x = 0, y = 0;
        Area patched;
        xcb_drawable_t patch = 0;
    };
    std::optional<Composed> compose(const Monitor& monitor, const std::vector<std::uint32_t>& excludedWindows,
                                    const std::set<int>& excludedProcesses = {});

    // Every event of the connection, before the next `compose`.
    void handle(const xcb_generic_event_t* event);

    // Whether any window is redirected for the composer at the moment (for tests).
    bool redirectsWindows() const { return !redirected_.empty(); }

private:
    // A child of the root as its events tell; its visual and class are asked once.
    struct TopLevel {
        xcb_window_t window = 0;
        int x = 0, y = 0, width = 0, height = 0;  // with the border
        bool mapped = false;
        bool known = false;  // attributes and geometry asked
        bool inputOutput = false;
        xcb_visualid_t visual = 0;
    };
    explicit DisplayComposer(Connection& connection) : connection_(connection) {}
    // The root's children, bottom to top: asked once, then followed.
    bool ensureTree();
    std::vector<TopLevel>::iterator find(xcb_window_t window);
    void forgetPlaces() { topLevels_.clear(); }
    std::optional<xcb_window_t> topLevel(xcb_window_t window);
    void ensureTarget(int width, int height);
    // The top-level windows that hold a window of one of `processes`.
    std::set<xcb_window_t> windowsOf(const std::set<int>& processes, const std::vector<xcb_window_t>& topLevels);
    // The desktop's background over the target where it is clipped to; false when it is unknown.
    bool paintBackground(const Monitor& monitor, std::optional<xcb_pixmap_t> wallpaper,
                         const std::vector<xcb_rectangle_t>& holes, int rootWidth, int rootHeight);
    bool ensureBackdrop(int width, int height);
    void releaseBackdrop();
    void releaseRedirections(const std::set<xcb_window_t>& keep);

    std::unordered_map<xcb_window_t, int> owners_;  // process by client or top-level window, while it exists
    std::vector<TopLevel> tree_;
    bool treeKnown_ = false;
    int rootWidth_ = 0, rootHeight_ = 0;
    // The top-level window holding a window: kept until a window comes, goes or changes parent at the root.
    std::unordered_map<xcb_window_t, std::optional<xcb_window_t>> topLevels_;
    std::optional<std::vector<std::uint32_t>> clients_;
    std::optional<std::optional<xcb_pixmap_t>> wallpaperNamed_;
    xcb_atom_t clientList_ = 0;
    xcb_atom_t rootPixmapAtoms_[2] = {0, 0};  // _XROOTPMAP_ID, ESETROOT_PMAP_ID: a desktop's wallpaper

    Connection& connection_;
    std::unordered_map<xcb_visualid_t, xcb_render_pictformat_t> formats_;
    std::set<xcb_render_pictformat_t> alphaFormats_;
    xcb_render_pictformat_t rootFormat_ = 0;
    xcb_pixmap_t target_ = 0;
    xcb_render_picture_t targetPicture_ = 0;
    xcb_gcontext_t copyGC_ = 0;  // includes inferiors: copies the screen as a person sees it
    int targetWidth_ = 0, targetHeight_ = 0;
    std::set<xcb_window_t> redirected_;
    // The wallpaper named by the root's property, as a repeating picture.
    xcb_pixmap_t wallpaper_ = 0;
    xcb_render_picture_t wallpaperPicture_ = 0;
    // Without a named wallpaper, the root's own background (a colour or a tile) as a window of ours
    // with the root's background, kept off the screen by manual redirection: its pixmap is the
    // background everywhere, also under windows, and the screen stays the root's own.
    xcb_window_t backdrop_ = 0;
    xcb_pixmap_t backdropPixmap_ = 0;
    xcb_render_picture_t backdropPicture_ = 0;
    int backdropWidth_ = 0, backdropHeight_ = 0;
    bool backdropRefused_ = false;
};

// The pointer's picture and where its top-left corner is, in root coordinates.
struct Cursor {
    int x = 0, y = 0;  // hot spot
    int left = 0, top = 0;
    int width = 0, height = 0;
    std::uint32_t serial = 0;
    std::vector<std::uint32_t> argb;  // premultiplied
    bool operator==(const Cursor& o) const { return x == o.x && y == o.y && serial == o.serial; }
};
std::optional<Cursor> readCursor(Connection& connection);
// Lays the cursor over `pixels`, which show the root area starting at (`originX`, `originY`).
void drawCursor(const Cursor& cursor, Pixels& pixels, int originX, int originY);

}  // namespace platform::screencapture::x11
