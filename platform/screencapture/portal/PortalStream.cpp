/*
 * Runs one screen share from the portal's dialog to the last picture, on the capture thread that
 * makeStream's callback is given. A Session asks the portal what it offers, creates and starts a
 * portal session, records the grant, and then connects to PipeWire at the granted node. One GLib
 * context drives the bus replies, the stop signal, the frame timer and the PipeWire loop, so the
 * session's fields need no lock; Grants, which other threads read too, has one. Pictures pass from
 * onProcess or onTick through deliverHeld to the core.
 */
#include "platform/screencapture/portal/PortalStream.h"

#include "platform/pipewire/SignalMask.h"
#include "platform/screencapture/core/StreamCore.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <libportal/portal.h>
#include <libyuv/convert_argb.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wpedantic"
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#pragma GCC diagnostic pop

#include <cassert>
#include <chrono>
#include <cmath>
#include <vector>

namespace platform::screencapture::portal {

// `detail` appears in the text for `failed` alone; the other codes ignore it.
platform::Error makeError(ErrorCode code, const std::string& detail) {
    std::string text;
    switch (code) {
        case ErrorCode::portalMissing:
            text = "Screen sharing needs the desktop's screen-cast portal, which this session doesn't offer.";
            break;
        case ErrorCode::refused: text = "Screen sharing wasn't allowed: the desktop's dialog was refused or closed."; break;
        case ErrorCode::failed: text = "The desktop couldn't start the screen sharing (" + detail + ")."; break;
        case ErrorCode::closedByDesktop: text = "The desktop stopped the screen sharing."; break;
        case ErrorCode::pipewireLost: text = "The screen sharing stopped: the connection to PipeWire was lost."; break;
        case ErrorCode::noPictures: text = "The desktop granted the screen sharing, but its pictures never came."; break;
    }
    return {errorDomain, static_cast<int>(code), text};
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Bounds one property query. The user's time in the dialog has no limit.
constexpr int busTimeoutMs = 5000;
// A stream that is granted but never runs hangs rather than fails: bounded.
constexpr auto streamStartLimit = 10s;

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const {
        if (p) Free(p);
    }
};
template <typename T>
void unrefObject(T* p) {
    g_object_unref(p);
}
template <typename T>
using GObjectPtr = std::unique_ptr<T, Deleter<T, unrefObject<T>>>;
using VariantPtr = std::unique_ptr<GVariant, Deleter<GVariant, g_variant_unref>>;
using ErrorPtr = std::unique_ptr<GError, Deleter<GError, g_error_free>>;
using LoopPtr = std::unique_ptr<pw_loop, Deleter<pw_loop, pw_loop_destroy>>;
using ContextPtr = std::unique_ptr<pw_context, Deleter<pw_context, pw_context_destroy>>;
// pw_core_disconnect returns an int, while Deleter takes a function returning void; hence the
// wrapper.
void disconnectCore(pw_core* core) { pw_core_disconnect(core); }
using CorePtr = std::unique_ptr<pw_core, Deleter<pw_core, disconnectCore>>;
using StreamPtr = std::unique_ptr<pw_stream, Deleter<pw_stream, pw_stream_destroy>>;
void destroyProxy(pw_registry* registry) { pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry)); }
using RegistryPtr = std::unique_ptr<pw_registry, Deleter<pw_registry, destroyProxy>>;

// What an asynchronous portal call answers.
template <typename T>
struct Answer {
    // Ends the wait by itself: a session that starts well leaves neither an error nor a value.
    bool done = false;
    ErrorPtr error;
    GObjectPtr<T> value;
};

// A source attached to a context, removed with its owner.
class Source {
public:
    Source() = default;
    // Takes over the reference that creating the source gave. Attaching adds the context's own,
    // which is why reset() both destroys and unrefs.
    Source(GSource* source, GMainContext* context) : source_(source) { g_source_attach(source_, context); }
    ~Source() { reset(); }
    Source(const Source&) = delete;
    Source& operator=(Source&& other) noexcept {
        reset();
        source_ = std::exchange(other.source_, nullptr);
        return *this;
    }
    void reset() {
        if (!source_) return;
        g_source_destroy(source_);
        g_source_unref(source_);
        source_ = nullptr;
    }

private:
    GSource* source_ = nullptr;
};

// The session's own main context, the thread default while it lives, so that the portal's replies
// and signals are dispatched on this thread.
class ThreadContext {
public:
    // The pop must come on the thread that pushed, so a Session has to be built and destroyed on
    // its capture thread. Asynchronous GLib calls remember the default context of their start, so
    // this must be in place before the first portal call.
    ThreadContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
    ~ThreadContext() {
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    ThreadContext(const ThreadContext&) = delete;
    ThreadContext& operator=(const ThreadContext&) = delete;
    GMainContext* get() const { return context_; }

private:
    GMainContext* context_;
};

// One share: the portal's session, then its PipeWire stream. Lives on the stream's capture thread,
// which runs its main context and, through it, the PipeWire loop: every callback comes there.
class Session {
public:
    Session(std::shared_ptr<core::StreamCore> core, std::shared_ptr<Grants> grants, bool restore)
        : core_(std::move(core)), grants_(std::move(grants)), restore_(restore) {}
    // Usually a second close(), which finds the pointers already null and does nothing more.
    ~Session() { close(); }

    // A failure is told once: through `started` while opening, through core_->finish after that. A
    // stop during opening gives no error, so `started` hears success, loop() returns at once and
    // finish gets no error either. The session is closed before finish on both paths.
    void run(Stream::Completion started) {
        auto error = open();
        if (error) {
            close();
            core_->finish(std::nullopt);
            if (started) started(error);
            return;
        }
        if (started) started(std::nullopt);
        started = nullptr;  // it may hold the stream
        error = loop();
        close();
        core_->finish(error);
    }

private:
    OptionalError open();
    OptionalError openPortal();
    OptionalError openPipeWire(int fd, std::uint32_t node);
    OptionalError loop();
    void close();
    // Runs the context until `done`; false when a stop was asked or `deadline` passed first.
    bool runUntil(const std::function<bool()>& done, std::optional<Clock::time_point> deadline = std::nullopt);
    OptionalError portalError(GError* error) const;
    void onParamChanged(std::uint32_t id, const spa_pod* param);
    void onProcess();
    void onTick();
    void deliverHeld(bool tick);
    void deliver(pw_buffer* buffer);

    std::shared_ptr<core::StreamCore> core_;
    std::shared_ptr<Grants> grants_;
    const bool restore_;

    // Declared before the sources and the portal objects, so it is destroyed after them.
    ThreadContext context_;
    Source wakeSource_, tickSource_, pipewireSource_;
    GObjectPtr<GCancellable> cancellable_{g_cancellable_new()};
    GObjectPtr<XdpPortal> portal_;
    GObjectPtr<XdpSession> session_;
    gulong closedHandler_ = 0;
    bool closed_ = false;  // by the desktop

    LoopPtr loop_;
    ContextPtr pwContext_;
    CorePtr pwCore_;
    StreamPtr stream_;
    RegistryPtr registry_;
    std::uint32_t node_ = 0;
    bool nodeGone_ = false;  // the desktop's end of the stream went away
    spa_hook registryListener_{};
    // PipeWire keeps a pointer to each events table rather than a copy, so the tables and hooks
    // must live as long as their listeners; locals in openPipeWire would dangle.
    pw_registry_events registryEvents_{};
    spa_hook coreListener_{};
    spa_hook streamListener_{};
    pw_core_events coreEvents_{};
    pw_stream_events streamEvents_{};
    bool pipewireLost_ = false;
    pw_stream_state state_ = PW_STREAM_STATE_UNCONNECTED;
    // Stays true once the stream has run, whereas state_ follows each change: a stream that pauses
    // later still counts as started.
    bool streamed_ = false;
    spa_video_info_raw format_{};
    pw_buffer* held_ = nullptr;  // the newest picture, until its frame interval has passed
    Clock::duration interval_{};
    std::optional<Clock::time_point> lastDelivery_;
    std::vector<std::uint8_t> converted_;  // red-first pixels in blue-first order
};

// Sorts a failed portal call by what the user can do about it. The caller keeps `error`. libportal
// reports a dismissed dialog as a cancelled operation, hence `refused`; the bus errors for an
// absent service, object or method mean that there is no portal.
OptionalError Session::portalError(GError* error) const {
    if (!error) return makeError(ErrorCode::failed, "no answer");
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return makeError(ErrorCode::refused);
    if (error->domain == G_DBUS_ERROR &&
        (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_UNKNOWN_METHOD ||
         error->code == G_DBUS_ERROR_UNKNOWN_INTERFACE || error->code == G_DBUS_ERROR_UNKNOWN_OBJECT ||
         error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER))
        return makeError(ErrorCode::portalMissing);
    // The portal's own words, without the bus's error name in front.
    GError* copy = g_error_copy(error);
    // Edits the message in place, hence the copy: "GDBus.Error:some.name: text" becomes "text".
    g_dbus_error_strip_remote_error(copy);
    ErrorPtr stripped(copy);
    return makeError(ErrorCode::failed, stripped->message);
}

// `done` is tested first, so an answer that has arrived wins over a stop or a deadline. The
// iteration blocks until some source fires and doesn't know the deadline; the tick source wakes
// it, so at 60 frames a second a deadline is noticed about 17 ms late at most, unless a callback
// takes longer.
bool Session::runUntil(const std::function<bool()>& done, std::optional<Clock::time_point> deadline) {
    while (!done()) {
        if (core_->stopping()) return false;
        if (deadline && Clock::now() >= *deadline) return false;
        g_main_context_iteration(context_.get(), TRUE);
    }
    return true;
}

OptionalError Session::open() {
    // Woken when a stop is asked, also in the middle of the dialog.
    auto* wake = g_unix_fd_source_new(core_->wakeDescriptor(), G_IO_IN);
    // Cancelling ends a pending portal call, and the wake-up itself lets runUntil see the stop.
    // The source removes itself, since a descriptor that stays readable would otherwise fire
    // without end.
    g_source_set_callback(
        wake, G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer data) -> gboolean {
            g_cancellable_cancel(static_cast<GCancellable*>(data));
            return G_SOURCE_REMOVE;
        }),
        cancellable_.get(), nullptr);
    wakeSource_ = Source(wake, context_.get());
    // Ticks at the frame interval: deadlines while waiting, pictures while streaming.
    const double seconds = core_->configuration.minimumFrameInterval.seconds();
    // An interval of zero or less falls back to 1/60 s. GLib's timer counts whole milliseconds, so
    // 1/60 s gives a tick of 17 ms while interval_ keeps the exact 16.67 ms.
    interval_ = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds > 0 ? seconds : 1.0 / 60));
    auto* tick = g_timeout_source_new(guint(std::lround(1000 * (seconds > 0 ? seconds : 1.0 / 60))));
    g_source_set_callback(
        tick, +[](gpointer data) -> gboolean {
            static_cast<Session*>(data)->onTick();
            return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    tickSource_ = Source(tick, context_.get());

    if (auto error = openPortal()) return error;
    // openPortal also returns no error when it was stopped, and session_ may then be null: this
    // check must precede its first use.
    if (core_->stopping()) return std::nullopt;

    GVariant* streams = xdp_session_get_streams(session_.get());  // the session's own
    if (!streams || g_variant_n_children(streams) == 0) return makeError(ErrorCode::failed, "no stream granted");
    std::uint32_t node = 0;
    GVariant* props = nullptr;
    // The "@" hands out the property dictionary as a new reference, which `properties` releases.
    // The session is created without the flag for multiple sources, so the first stream is the one
    // used.
    g_variant_get_child(streams, 0, "(u@a{sv})", &node, &props);
    VariantPtr properties(props);
    Grant grant;
    gint32 width = 0, height = 0;
    // The size is optional; without it the grant keeps its default size.
    if (g_variant_lookup(properties.get(), "size", "(ii)", &width, &height)) grant.width = width, grant.height = height;
    char* token = xdp_session_get_restore_token(session_.get());
    // Recorded before PipeWire is tried, so the permission is kept even if the pictures fail. A
    // restore token serves once and each grant may bring a new one, so the old one is replaced
    // even when no new one came.
    grants_->granted(token ? std::optional<std::string>(token) : std::nullopt, grant);
    g_free(token);

    const int fd = xdp_session_open_pipewire_remote(session_.get());
    if (fd < 0) return makeError(ErrorCode::failed, "no PipeWire connection");
    return openPipeWire(fd, node);
}

// Creates the portal session and shows the dialog, or skips it when a token restores the grant. No
// error means either that the session started or that a stop was asked; the caller tells them
// apart with core_->stopping().
OptionalError Session::openPortal() {
    // libportal needs a session bus; without one it would fail on a null connection.
    OptionalError error;
    const auto sourceTypes = screenCastProperty("AvailableSourceTypes", error);
    if (!sourceTypes) return error;
    // A failed query is not fatal here: it counts as no modes offered, and the cursor is left
    // hidden.
    const auto cursorModes = screenCastProperty("AvailableCursorModes", error).value_or(0);
    // Ask only for what the desktop offers: the portal refuses the rest.
    auto outputs = XdpOutputType(*sourceTypes & (XDP_OUTPUT_MONITOR | XDP_OUTPUT_WINDOW));
    // The mask drops source kinds other than monitors and windows: offered 7, it keeps 3. If
    // nothing remains, a monitor is asked for anyway and the portal decides.
    if (!outputs) outputs = XDP_OUTPUT_MONITOR;
    auto cursor = XDP_CURSOR_MODE_HIDDEN;
    // The wish gives way to the offer: a wanted cursor stays hidden when embedding isn't offered,
    // and an unwanted one is embedded when that is offered but hiding is not.
    if (core_->configuration.showsCursor && (cursorModes & XDP_CURSOR_MODE_EMBEDDED)) cursor = XDP_CURSOR_MODE_EMBEDDED;
    else if (!(cursorModes & XDP_CURSOR_MODE_HIDDEN) && (cursorModes & XDP_CURSOR_MODE_EMBEDDED))
        cursor = XDP_CURSOR_MODE_EMBEDDED;

    portal_.reset(xdp_portal_new());
    // Without a token the portal shows its dialog, also for a share that was meant to be restored.
    const auto token = restore_ ? grants_->token() : std::nullopt;

    // A cancelled request never answers (the portal sends no response to a closed request): what
    // the answer would fill is the callback's own, so that a stop need not wait for it.
    auto created = std::make_shared<Answer<XdpSession>>();
    xdp_portal_create_screencast_session(
        portal_.get(), outputs, XDP_SCREENCAST_FLAG_NONE, cursor, XDP_PERSIST_MODE_PERSISTENT,
        token ? token->c_str() : nullptr, cancellable_.get(),
        +[](GObject* source, GAsyncResult* async, gpointer data) {
            // The callback owns this heap-made shared_ptr and frees it on return. Its share of the
            // answer keeps the memory alive when the reply comes after openPortal has returned.
            std::unique_ptr<std::shared_ptr<Answer<XdpSession>>> answer(static_cast<std::shared_ptr<Answer<XdpSession>>*>(data));
            GError* error = nullptr;
            (*answer)->value.reset(xdp_portal_create_screencast_session_finish(XDP_PORTAL(source), async, &error));
            (*answer)->error.reset(error);
            (*answer)->done = true;
        },
        new std::shared_ptr<Answer<XdpSession>>(created));
    // With no deadline, false can only mean a stop, which is not an error.
    if (!runUntil([&] { return created->done; })) return std::nullopt;
    if (!created->value) return portalError(created->error.get());
    session_ = std::move(created->value);

    // The handler holds a bare `this`, so close() disconnects it before the session object is let
    // go.
    closedHandler_ = g_signal_connect(session_.get(), "closed", G_CALLBACK(+[](XdpSession*, gpointer data) {
                                          static_cast<Session*>(data)->closed_ = true;
                                      }),
                                      this);
    auto started = std::make_shared<Answer<XdpSession>>();
    xdp_session_start(
        session_.get(), nullptr, cancellable_.get(),
        +[](GObject* source, GAsyncResult* async, gpointer data) {
            std::unique_ptr<std::shared_ptr<Answer<XdpSession>>> answer(static_cast<std::shared_ptr<Answer<XdpSession>>*>(data));
            GError* error = nullptr;
            if (!xdp_session_start_finish(XDP_SESSION(source), async, &error)) (*answer)->error.reset(error);
            (*answer)->done = true;
        },
        new std::shared_ptr<Answer<XdpSession>>(started));
    if (!runUntil([&] { return started->done; })) return std::nullopt;
    if (started->error) return portalError(started->error.get());
    // The session can be closed from outside although the start itself reported no error; at this
    // point that counts as a refusal.
    if (closed_) return makeError(ErrorCode::refused);
    return std::nullopt;
}

OptionalError Session::openPipeWire(int fd, std::uint32_t node) {
    // Threads that PipeWire starts inherit the signal mask of the thread that creates them, so
    // this must stand before the first PipeWire call.
    pipewire::AllSignalsBlocked blocked;
    pw_init(nullptr, nullptr);
    loop_.reset(pw_loop_new(nullptr));
    if (!loop_) return makeError(ErrorCode::pipewireLost);
    // Must be matched by pw_loop_leave on this same thread before the loop is destroyed, which
    // close() does.
    pw_loop_enter(loop_.get());
    // Nests PipeWire's loop in the GLib context: its descriptor becomes readable when there is
    // work, and a timeout of 0 handles what is ready without holding up the other sources.
    auto* source = g_unix_fd_source_new(pw_loop_get_fd(loop_.get()), G_IO_IN);
    g_source_set_callback(
        source, G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer data) -> gboolean {
            pw_loop_iterate(static_cast<pw_loop*>(data), 0);
            return G_SOURCE_CONTINUE;
        }),
        loop_.get(), nullptr);
    pipewireSource_ = Source(source, context_.get());

    pwContext_.reset(pw_context_new(loop_.get(), nullptr, 0));
    if (!pwContext_) return makeError(ErrorCode::pipewireLost);
    pwCore_.reset(pw_context_connect_fd(pwContext_.get(), fd, nullptr, 0));
    if (!pwCore_) return makeError(ErrorCode::pipewireLost);
    coreEvents_.version = PW_VERSION_CORE_EVENTS;
    // An error on the core's own id means that the connection is broken. Errors of other objects
    // are passed over here; the stream reports its own through its state. The callback just sets a
    // flag, as tearing objects down inside a PipeWire callback would pull them from under their
    // caller.
    coreEvents_.error = [](void* data, std::uint32_t id, int, int, const char*) {
        if (id == PW_ID_CORE) static_cast<Session*>(data)->pipewireLost_ = true;
    };
    pw_core_add_listener(pwCore_.get(), &coreListener_, &coreEvents_, this);
    // A stream whose node goes away just pauses: the node's removal says that the share ended.
    node_ = node;
    registry_.reset(pw_core_get_registry(pwCore_.get(), PW_VERSION_REGISTRY, 0));
    if (registry_) {
        registryEvents_.version = PW_VERSION_REGISTRY_EVENTS;
        registryEvents_.global_remove = [](void* data, std::uint32_t id) {
            auto* self = static_cast<Session*>(data);
            if (id == self->node_) self->nodeGone_ = true;
        };
        pw_registry_add_listener(registry_.get(), &registryListener_, &registryEvents_, this);
    }

    stream_.reset(pw_stream_new(pwCore_.get(), "Quillory screen",
                                pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                  PW_KEY_MEDIA_ROLE, "Screen", nullptr)));
    if (!stream_) return makeError(ErrorCode::pipewireLost);
    streamEvents_.version = PW_VERSION_STREAM_EVENTS;
    streamEvents_.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char*) {
        auto* self = static_cast<Session*>(data);
        self->state_ = state;
        if (state == PW_STREAM_STATE_STREAMING) self->streamed_ = true;
    };
    streamEvents_.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
        static_cast<Session*>(data)->onParamChanged(id, param);
    };
    streamEvents_.process = [](void* data) { static_cast<Session*>(data)->onProcess(); };
    // PipeWire frees buffers when the format changes. Forgetting the held one here keeps held_
    // from pointing at freed memory.
    streamEvents_.remove_buffer = [](void* data, pw_buffer* buffer) {
        auto* self = static_cast<Session*>(data);
        if (self->held_ == buffer) self->held_ = nullptr;
    };
    pw_stream_add_listener(stream_.get(), &streamListener_, &streamEvents_, this);

    // Shared-memory formats only, blue-first or red-first, at most as often as the stream delivers.
    std::uint8_t storage[2048];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const auto& config = core_->configuration;
    // Whole frames a second, rounded down but at least 1: an interval of 1/60 gives 60, 1001/30000
    // gives 29, and 2/1 gives 0 and so 1.
    const int rate = config.minimumFrameInterval.value > 0
                         ? std::max(1, int(config.minimumFrameInterval.timescale / config.minimumFrameInterval.value))
                         : 60;
    const spa_rectangle defaultSize{1920, 1080}, smallest{1, 1}, largest{16384, 16384};
    // A frame rate of 0/1 stands for a variable rate in PipeWire; the real limit is the maximum
    // rate, offered from 1 up to `fastest`.
    const spa_fraction variable{0, 1}, slowest{1, 1}, fastest{std::uint32_t(rate), 1};
    const spa_pod* params[1];
    // The first id of an enum choice is the default and is listed again among the alternatives,
    // hence 5 values for four formats.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                               SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defaultSize, &smallest, &largest),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&variable), SPA_FORMAT_VIDEO_maxFramerate,
        SPA_POD_CHOICE_RANGE_Fraction(&fastest, &slowest, &fastest)));
    // MAP_BUFFERS makes the picture memory readable through `data`, which deliver() needs.
    // RT_PROCESS is left out on purpose of threading: onProcess then runs in this loop and not on
    // PipeWire's data thread, so held_ needs no lock.
    const auto flags = pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
    if (pw_stream_connect(stream_.get(), PW_DIRECTION_INPUT, node, flags, params, 1) < 0)
        return makeError(ErrorCode::pipewireLost);

    // The wait also ends on failure, so a true result doesn't mean that pictures flow. The checks
    // below therefore go by cause: a stop first, then the desktop's end, then PipeWire's, and the
    // time limit last.
    const bool running = runUntil(
        [this] { return streamed_ || pipewireLost_ || closed_ || nodeGone_ || state_ == PW_STREAM_STATE_ERROR; },
        Clock::now() + streamStartLimit);
    if (core_->stopping()) return std::nullopt;
    if (closed_ || nodeGone_) return makeError(ErrorCode::closedByDesktop);
    if (pipewireLost_ || state_ == PW_STREAM_STATE_ERROR) return makeError(ErrorCode::pipewireLost);
    if (!running) return makeError(ErrorCode::noPictures);
    return std::nullopt;
}

// A null param clears the format and is ignored, as is one that isn't raw video; format_ then
// keeps its last value.
void Session::onParamChanged(std::uint32_t id, const spa_pod* param) {
    if (id != SPA_PARAM_Format || !param) return;
    spa_video_info_raw format{};
    std::uint32_t mediaType = 0, mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
        mediaSubtype != SPA_MEDIA_SUBTYPE_raw || spa_format_video_raw_parse(param, &format) < 0)
        return;
    // A new size (the monitor changed mode, the window was resized) comes as a new format.
    format_ = format;
    // Answers the new format with the kinds of buffer accepted, as bits: plain memory and memfd, 2
    // | 4 = 6. DMA-BUF is left out because deliver() reads the pixels directly with the CPU.
    std::uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    pw_stream_update_params(stream_.get(), params, 1);
}

void Session::onProcess() {
    // Only the newest picture counts; older ones go straight back.
    pw_buffer* newest = nullptr;
    // With pictures A, B and C waiting, A and B are queued back and C is kept. A buffer taken out
    // and not returned is lost to the producer, so each must be queued again.
    while (auto* b = pw_stream_dequeue_buffer(stream_.get())) {
        if (newest) pw_stream_queue_buffer(stream_.get(), newest);
        newest = b;
    }
    if (!newest) return;
    // A picture still waiting for its interval is overtaken by the newer one, so at most one
    // buffer is held between calls.
    if (held_) pw_stream_queue_buffer(stream_.get(), held_);
    held_ = newest;
    // At once when the frame interval allows it, else at the tick that follows.
    deliverHeld(false);
}

void Session::onTick() { deliverHeld(true); }

void Session::deliverHeld(bool tick) {
    assert(g_main_context_is_owner(context_.get()));
    // A held picture isn't dropped when the core is full: it stays in held_, and the next tick
    // tries again unless a newer one replaces it.
    if (!stream_ || !streamed_ || core_->full()) return;
    // At 60 frames a second the limit is nine tenths of 16.67 ms, so 15 ms: a picture 14 ms after
    // the last waits for a tick, one at 15.5 ms goes out.
    const auto now = Clock::now();
    // A little early counts as on time: the desktop's pictures and the ticks do not keep step.
    if (lastDelivery_ && now - *lastDelivery_ < interval_ * 9 / 10) return;
    if (!held_) {
        // Nothing changed: the last picture again, as idle, so that a refused one still goes out.
        if (tick) core_->repeatLast();
        return;
    }
    // Set for new pictures and not for repeats, so the first change after a still screen isn't
    // delayed by the repeats before it.
    lastDelivery_ = now;
    // Taken out of held_ first, so the buffer is queued back exactly once, here, even when
    // deliver() rejects the picture.
    auto* buffer = std::exchange(held_, nullptr);
    deliver(buffer);
    pw_stream_queue_buffer(stream_.get(), buffer);
}

void Session::deliver(pw_buffer* buffer) {
    auto* spa = buffer->buffer;
    if (!spa || spa->n_datas < 1) return;
    const auto& d = spa->datas[0];
    if (!d.data || !d.chunk || (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) return;
    const int width = int(format_.size.width), height = int(format_.size.height);
    if (width <= 0 || height <= 0) return;
    // A missing or negative stride is taken as tightly packed: 1920 pixels give 7680 bytes.
    const std::size_t stride = d.chunk->stride > 0 ? std::size_t(d.chunk->stride) : std::size_t(width) * 4;
    // Wraps the offset into the buffer; the 1 avoids a division by zero when maxsize is 0. At 1920
    // by 1080 and a stride of 7680, the check below wants 8294400 bytes after the offset.
    const std::size_t offset = d.chunk->offset % std::max<std::uint32_t>(d.maxsize, 1);
    // Every read stays inside the buffer, whatever the chunk claims.
    if (stride < std::size_t(width) * 4 || offset + stride * std::size_t(height) > d.maxsize) return;
    core::Pixels pixels{static_cast<std::uint8_t*>(d.data) + offset, width, height, stride, 24};
    if (format_.format == SPA_VIDEO_FORMAT_RGBx || format_.format == SPA_VIDEO_FORMAT_RGBA) {
        // libyuv names formats by their order in a little-endian word, so its ABGR is red first in
        // memory and its ARGB blue first. The output has no row padding: a row of 1000 pixels with
        // a stride of 4096 becomes 4000 bytes. The vector keeps its memory from one picture to the
        // next.
        converted_.resize(std::size_t(width) * 4 * height);
        libyuv::ABGRToARGB(pixels.data, int(stride), converted_.data(), width * 4, width, height);
        pixels.data = converted_.data();
        pixels.bytesPerRow = std::size_t(width) * 4;
    } else if (format_.format != SPA_VIDEO_FORMAT_BGRx && format_.format != SPA_VIDEO_FORMAT_BGRA) {
        return;
    }
    // The pixels lie in PipeWire's buffer or in converted_, both of which are reused after this
    // call, so the pointer holds no longer than that.
    core_->deliver(pixels);
}

// Runs without a deadline until the share ends. A paused stream goes on waiting; an error or a
// disconnected state ends it. A stop is checked before the causes, so an asked-for end is not
// reported as an error.
OptionalError Session::loop() {
    runUntil([this] {
        return pipewireLost_ || closed_ || nodeGone_ || state_ == PW_STREAM_STATE_ERROR ||
               state_ == PW_STREAM_STATE_UNCONNECTED;
    });
    if (core_->stopping()) return std::nullopt;
    if (pipewireLost_) return makeError(ErrorCode::pipewireLost);
    // The session closed, or its stream went away while PipeWire stays: the desktop ended it.
    return makeError(ErrorCode::closedByDesktop);
}

// Takes things down in the reverse order of their use: stream, registry, core, context, loop, then
// the portal session. Each hook is removed before its object is destroyed, so the destruction
// calls nothing back into this session. It can be called after a partial open and more than once.
void Session::close() {
    if (stream_) {
        if (held_) pw_stream_queue_buffer(stream_.get(), held_);
        held_ = nullptr;
        spa_hook_remove(&streamListener_);
        stream_.reset();
    }
    if (registry_) {
        spa_hook_remove(&registryListener_);
        registry_.reset();
    }
    if (pwCore_) {
        spa_hook_remove(&coreListener_);
        pwCore_.reset();
    }
    pwContext_.reset();
    if (loop_) {
        // The source's callback holds the bare loop pointer, so it must go before the loop does.
        pipewireSource_.reset();
        pw_loop_leave(loop_.get());
        loop_.reset();
    }
    if (session_) {
        // Disconnected first, so that closing the session ourselves isn't taken for the desktop's
        // doing. A session that the desktop has already closed isn't closed again.
        if (closedHandler_) g_signal_handler_disconnect(session_.get(), closedHandler_);
        closedHandler_ = 0;
        if (!closed_ && xdp_session_get_session_state(session_.get()) != XDP_SESSION_CLOSED)
            xdp_session_close(session_.get());
        session_.reset();
    }
    portal_.reset();
    // Both sources go before the drain below, so no tick reaches the half-closed session while
    // leftover replies are dispatched.
    tickSource_.reset();
    wakeSource_.reset();
    // What the portal still has queued on this context goes before the context does.
    while (g_main_context_iteration(context_.get(), FALSE)) {
    }
}

}  // namespace

// Blocks the calling thread until the bus answers or the call times out. Each failure, also a
// value of the wrong type, is reported as a missing portal; on success `error` is left as it was.
std::optional<std::uint32_t> screenCastProperty(const char* name, OptionalError& error) {
    GError* failure = nullptr;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure));
    ErrorPtr busError(failure);
    if (!bus) {
        error = makeError(ErrorCode::portalMissing);
        return std::nullopt;
    }
    failure = nullptr;
    // Desktops often start the portal only when it is first asked for: the bus may start it.
    VariantPtr reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", "org.freedesktop.portal.ScreenCast", name),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, busTimeoutMs, nullptr, &failure));
    ErrorPtr callError(failure);
    if (!reply) {
        error = makeError(ErrorCode::portalMissing);
        return std::nullopt;
    }
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    VariantPtr held(value);
    // Reading a uint32 from a variant of another type is a programming error in GLib, so the type
    // is checked first.
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
        error = makeError(ErrorCode::portalMissing);
        return std::nullopt;
    }
    return g_variant_get_uint32(value);
}

// Returns a copy made under the lock: the picker's worker reads while a capture thread may be
// recording a new grant.
std::optional<std::string> Grants::token() const {
    MutexLock lock(mutex_);
    return token_;
}

std::optional<Grant> Grants::last() const {
    MutexLock lock(mutex_);
    return last_;
}

// Token and grant change under one lock. The persist callback runs after it is released, so it
// can't hold up readers or deadlock by calling back into Grants.
void Grants::granted(std::optional<std::string> token, Grant grant) {
    {
        MutexLock lock(mutex_);
        token_ = token;
        last_ = grant;
    }
    if (persist_) persist_(std::move(token));
}

std::shared_ptr<Stream> makeStream(ContentFilter filter, StreamConfiguration configuration,
                                   std::weak_ptr<StreamDelegate> delegate, std::shared_ptr<Grants> grants, bool restore) {
    auto core = std::make_shared<core::StreamCore>(std::move(filter), configuration, std::move(delegate));
    return core::makeThreadedStream(
        std::move(core),
        [grants = std::move(grants), restore](std::shared_ptr<core::StreamCore> core, Stream::Completion started) {
            // The Session is a temporary of this statement: built, run and destroyed on the
            // capture thread, as its thread-default context requires.
            Session(std::move(core), grants, restore).run(std::move(started));
        },
        Error{errorDomain, int(ErrorCode::failed), "A stream output needs a queue."},
        makeError(ErrorCode::failed, "the stream was started before"));
}

}  // namespace platform::screencapture::portal
