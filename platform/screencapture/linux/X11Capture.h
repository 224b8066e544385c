#pragma once

// The steps of one captured picture on X11, kept apart from the stream so that benchmarks can
// time each of them. Everything here lives on the stream's capture thread.
#include "platform/screencapture/ScreenCapture.h"
#include "platform/screencapture/core/Scaling.h"
#include "platform/screencapture/linux/X11.h"

#include <xcb/render.h>
#include <xcb/shm.h>

#include <set>
#include <unordered_map>

namespace platform::screencapture::x11 {

// Pixels read from the server, and their fitting into the output size, are the core's.
using core::Pixels;
using core::scaleToFit;

// Reads a drawable's pixels, through shared memory where the server offers it.
class Reader {
public:
    explicit Reader(Connection& connection);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    std::optional<Pixels> read(xcb_drawable_t drawable, int width, int height);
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

// The pictures of a display without some windows, composed on the server from the other windows'
// own pixmaps, so that the left-out windows' pixels are never read.
class DisplayComposer {
public:
    // Redirects the root's children so that each has a pixmap of its own.
    static std::unique_ptr<DisplayComposer> make(Connection& connection, OptionalError& error);

    // Composes the area of `monitor` into the composer's pixmap; returns that pixmap. Left out are
    // `excludedWindows` and every window of the processes `excludedProcesses`, also those opened later.
    std::optional<xcb_pixmap_t> compose(const Monitor& monitor, const std::vector<std::uint32_t>& excludedWindows,
                                        const std::set<int>& excludedProcesses = {});

private:
    explicit DisplayComposer(Connection& connection) : connection_(connection) {}
    void ensureTarget(int width, int height);
    // The top-level windows that hold a window of one of `processes`.
    std::set<xcb_window_t> windowsOf(const std::set<int>& processes, const std::vector<xcb_window_t>& topLevels);

    std::unordered_map<xcb_window_t, int> owners_;  // process by client or top-level window, while it exists
    xcb_atom_t clientList_ = 0;

    Connection& connection_;
    std::unordered_map<xcb_visualid_t, xcb_render_pictformat_t> formats_;
    std::set<xcb_render_pictformat_t> alphaFormats_;
    xcb_render_pictformat_t rootFormat_ = 0;
    xcb_pixmap_t target_ = 0;
    xcb_render_picture_t targetPicture_ = 0;
    xcb_gcontext_t backgroundGC_ = 0;  // clips by children: copies only the desktop's own background
    int targetWidth_ = 0, targetHeight_ = 0;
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
