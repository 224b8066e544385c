#include "platform/screencapture/x11/X11Stream.h"

#include "platform/screencapture/core/StreamCore.h"
#include "platform/screencapture/x11/X11.h"
#include "platform/screencapture/x11/X11Capture.h"

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/xfixes.h>

#include <poll.h>

#include <chrono>
#include <cstring>
#include <set>
#include <utility>

namespace platform::screencapture::x11 {

namespace {

using Clock = std::chrono::steady_clock;

// One capture on its own connection: set up, then pictures as the content changes, at most one per
// frame interval, and the last one again as idle each interval it does not, until stopped.
class Session {
public:
    Session(std::shared_ptr<core::StreamCore> core, std::string displayName, std::optional<int> ownProcessID)
        : core_(std::move(core)), displayName_(std::move(displayName)), ownProcessID_(ownProcessID) {}

    void run(Stream::Completion startCompletion) {
        auto error = setUp();
        if (error) {
            core_->finish(std::nullopt);
            if (startCompletion) startCompletion(error);
            return;
        }
        if (startCompletion) startCompletion(std::nullopt);
        startCompletion = nullptr;  // it may hold the stream
        error = loop();
        // With the connection go its pixmaps, damage and redirections; what uses it goes first.
        reader_.reset();
        composer_.reset();
        connection_.reset();
        core_->finish(error);
    }

private:
    OptionalError setUp();
    OptionalError loop();
    OptionalError handle(xcb_generic_event_t* event);
    // What a due sample became: a picture, the last one again, or nothing (the receivers are behind,
    // or nothing could be read).
    enum class Sample { picture, idle, none };
    OptionalError tick(bool checkMonitor, Sample& sample);
    std::optional<Pixels> captureWindow();
    // The damage since the last picture taken away: where it lies on the monitor, or none when unknown.
    std::optional<Area> takeDamage();
    // A display picture delivered: only what changed read and scaled again where that is cheaper.
    bool captureDisplay(std::optional<Area> damaged);
    // Follows the window manager's frame around the window (a new one after a reparent).
    OptionalError followFrame();
    std::shared_ptr<core::StreamCore> core_;
    const std::string displayName_;
    const std::optional<int> ownProcessID_;  // whose windows no display picture shows
    std::unique_ptr<Connection> connection_;
    std::unique_ptr<Reader> reader_;
    std::unique_ptr<DisplayComposer> composer_;
    xcb_damage_damage_t damage_ = 0;
    std::uint8_t damageEvent_ = 0;
    Area damaged_;  // on the watched drawable, since the last picture, as its events tell
    bool cursorAvailable_ = false;
    std::uint8_t cursorEvent_ = 0;
    bool cursorChanged_ = true;  // its picture, as XFixes tells; where it is is asked
    // A window alone, read with the window manager's frame around it: the frame is the size the
    // picture has.
    xcb_window_t window_ = 0;
    xcb_window_t windowFrame_ = 0;
    xcb_pixmap_t windowPixmap_ = 0;
    int windowPixmapWidth_ = 0, windowPixmapHeight_ = 0;
    bool renamePixmap_ = true;
    // A display.
    Monitor monitor_;
    std::vector<std::uint32_t> excluded_;
    std::set<int> excludedProcesses_;
    std::optional<Pixels> frame_;  // the monitor as last read, without the cursor
    bool fullRead_ = true;         // the next picture reads all of it
    Area cursorArea_;              // where the last picture shows the cursor

    bool dirty_ = true;
    std::optional<Cursor> cursor_;
};

OptionalError Session::setUp() {
    OptionalError error;
    connection_ = Connection::open(displayName_, error);
    if (!connection_) return error;
    auto* c = connection_->get();
    const auto& name = displayName_;

    const auto* damage = xcb_get_extension_data(c, &xcb_damage_id);
    if (!connection_->hasExtension(&xcb_composite_id)) return makeError(ErrorCode::missingExtension, name, "Composite");
    if (!damage || !damage->present) return makeError(ErrorCode::missingExtension, name, "DAMAGE");
    damageEvent_ = damage->first_event + XCB_DAMAGE_NOTIFY;
    Reply<xcb_damage_query_version_reply_t> damageVersion(
        xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    Reply<xcb_composite_query_version_reply_t> compositeVersion(
        xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
    if (!damageVersion || !compositeVersion) return makeError(ErrorCode::missingExtension, name, "DAMAGE");
    bool xfixes = false;
    if (connection_->hasExtension(&xcb_xfixes_id)) {
        Reply<xcb_xfixes_query_version_reply_t> version(
            xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
        xfixes = version != nullptr;
        cursorEvent_ = xcb_get_extension_data(c, &xcb_xfixes_id)->first_event + XCB_XFIXES_CURSOR_NOTIFY;
    }
    cursorAvailable_ = xfixes && core_->configuration.showsCursor;
    if (cursorAvailable_)
        xcb_xfixes_select_cursor_input(c, connection_->root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
    reader_ = std::make_unique<Reader>(*connection_);

    xcb_drawable_t watched;
    if (const auto& window = core_->filter.window) {
        window_ = window->windowID;
        Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window_), nullptr));
        if (!attributes) return makeError(ErrorCode::windowGone, name);
        const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(c, window_, XCB_CW_EVENT_MASK, &mask);
        if (auto error = followFrame()) return error;
        watched = windowFrame_;
    } else if (const auto& display = core_->filter.display) {
        const auto all = monitors(*connection_);
        auto it = std::find_if(all.begin(), all.end(), [&](const Monitor& m) { return m.id == display->displayID; });
        if (it == all.end()) return makeError(ErrorCode::displayGone, name);
        monitor_ = *it;
        for (const auto& w : core_->filter.excludedWindows) {
            excluded_.push_back(w.windowID);
            // The windows that application opens later (menus, tooltips, dialogs) stay out too.
            if (w.owningApplication && w.owningApplication->processID > 0)
                excludedProcesses_.insert(w.owningApplication->processID);
        }
        if (ownProcessID_) excludedProcesses_.insert(*ownProcessID_);
        composer_ = DisplayComposer::make(*connection_, error);
        if (!composer_) return error;
        watched = connection_->root();
    } else {
        return makeError(ErrorCode::displayGone, name);
    }
    damage_ = xcb_generate_id(c);
    // Each growth of the damage's box is told, so where it lies is known without asking.
    Reply<xcb_generic_error_t> damageError(
        xcb_request_check(c, xcb_damage_create_checked(c, damage_, watched, XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX)));
    if (damageError) return makeError(ErrorCode::windowGone, name);
    if (connection_->failed()) return makeError(ErrorCode::connectionLost, name);
    return std::nullopt;
}

OptionalError Session::loop() {
    const double seconds = core_->configuration.minimumFrameInterval.seconds();
    const auto interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(seconds > 0 ? seconds : 1.0 / 60));
    auto* c = connection_->get();
    // A sample (a picture, or the last one again as idle) is due an interval after the one before; a
    // change is taken as soon as it comes, once an interval has passed since the last picture.
    auto sampleDue = Clock::now(), pictureDue = sampleDue;
    std::uint64_t samples = 0;
    for (;;) {
        const auto wait = std::max(Clock::duration::zero(), (dirty_ ? pictureDue : sampleDue) - Clock::now());
        const auto waitSeconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
        const timespec timeout{time_t(waitSeconds.count()),
                               long(std::chrono::duration_cast<std::chrono::nanoseconds>(wait - waitSeconds).count())};
        pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {core_->wakeDescriptor(), POLLIN, 0}};
        ::ppoll(fds, 2, &timeout, nullptr);
        if (core_->stopping()) return std::nullopt;
        while (auto* event = xcb_poll_for_event(c)) {
            auto error = handle(event);
            std::free(event);
            if (error) return error;
        }
        if (connection_->failed()) return makeError(ErrorCode::connectionLost, displayName_);
        const auto now = Clock::now();
        if (now < (dirty_ ? pictureDue : sampleDue)) continue;
        Sample sample;
        if (auto error = tick(++samples % 15 == 0, sample)) return error;
        // Strict deadlines while it keeps up: a sample a little late does not push the ones after it.
        const auto after = [&](Clock::time_point due) { return now - due < interval ? due + interval : now + interval; };
        switch (sample) {
            case Sample::picture: sampleDue = pictureDue = after(pictureDue); break;
            case Sample::idle: sampleDue = after(sampleDue); break;
            case Sample::none: sampleDue = pictureDue = now + interval; break;
        }
    }
}

OptionalError Session::handle(xcb_generic_event_t* event) {
    const auto type = event->response_type & 0x7f;
    if (composer_) composer_->handle(event);
    if (type == damageEvent_) {
        const auto& area = reinterpret_cast<xcb_damage_notify_event_t*>(event)->area;
        damaged_ = damaged_.united({area.x, area.y, area.width, area.height});
        dirty_ = true;
    } else if (cursorEvent_ && type == cursorEvent_) {
        cursorChanged_ = true;
    } else if (type == XCB_DESTROY_NOTIFY && window_) {
        if (reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window == window_)
            return makeError(ErrorCode::windowGone, displayName_);
    } else if (window_ && (type == XCB_CONFIGURE_NOTIFY || type == XCB_MAP_NOTIFY || type == XCB_REPARENT_NOTIFY)) {
        // A resized, re-mapped or re-framed window has a new pixmap.
        renamePixmap_ = true;
        dirty_ = true;
    }
    return std::nullopt;
}

OptionalError Session::followFrame() {
    auto* c = connection_->get();
    const auto frame = connection_->topLevel(window_).value_or(window_);
    if (frame == windowFrame_) return std::nullopt;
    // Redirected, the frame keeps its own pixels, and the window's, even where others cover it.
    Reply<xcb_generic_error_t> redirect(
        xcb_request_check(c, xcb_composite_redirect_window_checked(c, frame, XCB_COMPOSITE_REDIRECT_AUTOMATIC)));
    if (redirect)
        return makeError(ErrorCode::serverRefused, displayName_, "X error " + std::to_string(redirect->error_code));
    if (frame != window_) {
        const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(c, frame, XCB_CW_EVENT_MASK, &mask);
    }
    const bool moved = windowFrame_ != 0;
    windowFrame_ = frame;
    if (moved && damage_) {  // reparented by the window manager: its changes come from the new frame
        xcb_damage_destroy(c, damage_);
        xcb_damage_create(c, damage_, windowFrame_, XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX);
    }
    return std::nullopt;
}

std::optional<Pixels> Session::captureWindow() {
    auto* c = connection_->get();
    if (renamePixmap_) {
        if (followFrame()) return std::nullopt;
        if (windowPixmap_) xcb_free_pixmap(c, windowPixmap_);
        windowPixmap_ = xcb_generate_id(c);
        Reply<xcb_generic_error_t> error(
            xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, windowFrame_, windowPixmap_)));
        if (error) {  // not viewable at the moment
            windowPixmap_ = 0;
            return std::nullopt;
        }
        // A named pixmap keeps its size; a resize names a new one.
        Reply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(c, xcb_get_geometry(c, windowPixmap_), nullptr));
        if (!geometry) return std::nullopt;
        windowPixmapWidth_ = geometry->width;
        windowPixmapHeight_ = geometry->height;
        renamePixmap_ = false;
    }
    auto pixels = reader_->read(windowPixmap_, windowPixmapWidth_, windowPixmapHeight_);
    if (pixels && cursor_) {
        Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
            c, xcb_translate_coordinates(c, windowFrame_, connection_->root(), 0, 0), nullptr));
        if (origin) drawCursor(*cursor_, *pixels, origin->dst_x, origin->dst_y);
    }
    return pixels;
}

std::optional<Area> Session::takeDamage() {
    // Damage told after this, even from before it, counts for the next picture: read again, never lost.
    xcb_damage_subtract(connection_->get(), damage_, XCB_NONE, XCB_NONE);
    const Area box = std::exchange(damaged_, Area{});
    if (!composer_) return std::nullopt;
    return Area{box.x - monitor_.x, box.y - monitor_.y, box.width, box.height}.intersected(
        {0, 0, monitor_.width, monitor_.height});
}

bool Session::captureDisplay(std::optional<Area> damaged) {
    const Area whole{0, 0, monitor_.width, monitor_.height};
    // Past about half of the screen one read of all of it costs less than a part.
    if (fullRead_ || !frame_ || !damaged || damaged->size() * 2 > whole.size()) damaged.reset();
    const auto composed = composer_->compose(monitor_, excluded_, excludedProcesses_);
    if (!composed) return false;
    std::optional<Area> changed;
    if (damaged && reader_->update(*frame_, composed->drawable, composed->x, composed->y, *damaged)) changed = damaged;
    if (!changed) {
        frame_ = reader_->read(composed->drawable, composed->x, composed->y, monitor_.width, monitor_.height);
        if (!frame_) return false;
    }
    // What our own windows hide, over them, before the picture goes anywhere.
    if (!composed->patched.empty()) {
        if (!reader_->update(*frame_, composed->patch, 0, 0, composed->patched)) return false;
        if (changed) changed = changed->united(composed->patched);
    }
    fullRead_ = false;
    // The cursor goes over the picture, and out of the kept frame again once it is delivered.
    Area drawn;
    std::vector<std::uint8_t> under;
    if (cursor_) {
        drawn = Area{cursor_->left - monitor_.x, cursor_->top - monitor_.y, cursor_->width, cursor_->height}.intersected(whole);
        under.resize(std::size_t(drawn.size()) * 4);
        for (int row = 0; row < drawn.height; ++row)
            std::memcpy(&under[std::size_t(row) * drawn.width * 4],
                        frame_->data + std::size_t(drawn.y + row) * frame_->bytesPerRow + std::size_t(drawn.x) * 4,
                        std::size_t(drawn.width) * 4);
        drawCursor(*cursor_, *frame_, monitor_.x, monitor_.y);
    }
    // Where the cursor was and where it is count as changed.
    if (changed) changed = changed->united(drawn).united(cursorArea_);
    core_->deliver(*frame_, changed);
    for (int row = 0; row < drawn.height; ++row)
        std::memcpy(frame_->data + std::size_t(drawn.y + row) * frame_->bytesPerRow + std::size_t(drawn.x) * 4,
                    &under[std::size_t(row) * drawn.width * 4], std::size_t(drawn.width) * 4);
    cursorArea_ = drawn;
    return true;
}

OptionalError Session::tick(bool checkMonitor, Sample& sample) {
    sample = Sample::none;
    if (composer_ && checkMonitor) {
        const auto all = monitors(*connection_);
        auto it = std::find_if(all.begin(), all.end(), [&](const Monitor& m) { return m.id == monitor_.id; });
        if (it == all.end()) return makeError(ErrorCode::displayGone, displayName_);
        if (it->x != monitor_.x || it->y != monitor_.y || it->width != monitor_.width || it->height != monitor_.height) {
            monitor_ = *it;
            dirty_ = true;
            fullRead_ = true;
        }
    }
    if (cursorAvailable_) {
        // Its picture only when XFixes told of a new one; where it is, each sample.
        if (cursorChanged_ || !cursor_) {
            cursorChanged_ = false;
            auto cursor = readCursor(*connection_);
            if (cursor && (!cursor_ || !(*cursor == *cursor_))) dirty_ = true;
            cursor_ = std::move(cursor);
        } else {
            auto* c = connection_->get();
            Reply<xcb_query_pointer_reply_t> pointer(
                xcb_query_pointer_reply(c, xcb_query_pointer(c, connection_->root()), nullptr));
            if (pointer && (pointer->root_x != cursor_->x || pointer->root_y != cursor_->y)) {
                const int dx = pointer->root_x - cursor_->x, dy = pointer->root_y - cursor_->y;
                cursor_->x += dx;
                cursor_->y += dy;
                cursor_->left += dx;
                cursor_->top += dy;
                dirty_ = true;
            }
        }
    }
    // Samples the receiver has not taken yet count against the queue depth; beyond it, wait.
    if (core_->full()) return std::nullopt;
    if (!dirty_ && core_->repeatLast()) {
        sample = Sample::idle;
        return std::nullopt;
    }
    // Changes from here on mark the next picture.
    const auto damaged = takeDamage();
    dirty_ = false;
    if (composer_) {
        if (!captureDisplay(damaged)) {
            dirty_ = fullRead_ = true;
            return std::nullopt;
        }
        sample = Sample::picture;
        return std::nullopt;
    }
    auto pixels = captureWindow();
    if (!pixels) {
        if (window_) {
            Reply<xcb_get_window_attributes_reply_t> alive(xcb_get_window_attributes_reply(
                connection_->get(), xcb_get_window_attributes(connection_->get(), window_), nullptr));
            if (!alive) return makeError(ErrorCode::windowGone, displayName_);
        }
        dirty_ = true;
        return std::nullopt;
    }
    core_->deliver(*pixels);
    sample = Sample::picture;
    return std::nullopt;
}

}  // namespace

std::shared_ptr<Stream> makeStream(std::string displayName, ContentFilter filter, StreamConfiguration configuration,
                                   std::weak_ptr<StreamDelegate> delegate, std::optional<int> ownProcessID) {
    auto core = std::make_shared<core::StreamCore>(std::move(filter), configuration, std::move(delegate));
    auto startedTwice = makeError(ErrorCode::serverRefused, displayName, "the stream was started before");
    return core::makeThreadedStream(
        std::move(core),
        [displayName, ownProcessID](std::shared_ptr<core::StreamCore> core, Stream::Completion started) {
            Session(std::move(core), displayName, ownProcessID).run(std::move(started));
        },
        Error{errorDomain, int(ErrorCode::serverRefused), "A stream output needs a queue."}, std::move(startedTwice));
}

}  // namespace platform::screencapture::x11
