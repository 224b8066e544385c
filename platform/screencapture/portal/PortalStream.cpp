/*
 * Shares a screen or window by asking the desktop's portal over D-Bus and then reading the granted
 * PipeWire node. One Session object does a whole share on the capture thread: it opens the portal
 * session, connects PipeWire, waits for a first picture, runs until something ends the share, and
 * closes it all in reverse. Bus replies, PipeWire events, ticks and the stop signal are all
 * dispatched by one GLib main context, so the session's fields need no lock. Pictures go from the
 * PipeWire callback into a single held buffer, and from there to the StreamCore at the frame
 * interval. The grant and its restore token outlive a share and are used by several threads, which
 * is why they sit behind a mutex.
 */
#include "platform/screencapture/portal/PortalStream.h"

#include "platform/pipewire/SignalMask.h"
#include "platform/screencapture/core/StreamCore.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <libyuv/convert_argb.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wpedantic"
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#pragma GCC diagnostic pop

#include <unistd.h>

#include <cassert>
#include <chrono>
#include <cmath>
#include <vector>

namespace platform::screencapture::portal {

// Turns a code into the error the stream reports. `detail` is used for `failed` alone; the other
// texts are fixed. The code travels as the error's number, which openPortal() compares to tell a
// silent portal from an absent one.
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
    case ErrorCode::noAnswer: text = "The desktop's screen-cast portal doesn't answer."; break;
    }
    return {errorDomain, static_cast<int>(code), text};
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A granted stream that sends no picture hangs rather than fails: bounded.
constexpr auto firstPictureLimit = 10s;

constexpr const char* portalName = "org.freedesktop.portal.Desktop";
constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
constexpr const char* screenCastInterface = "org.freedesktop.portal.ScreenCast";
constexpr const char* requestInterface = "org.freedesktop.portal.Request";
constexpr const char* sessionInterface = "org.freedesktop.portal.Session";
// The portal's source types and cursor modes.
constexpr std::uint32_t monitorSource = 1, windowSource = 2;
// Like the source types, these are bits, so that they can be tested with & against what the portal
// says it offers.
constexpr std::uint32_t cursorHidden = 1, cursorEmbedded = 2;
// The persist_mode sent with SelectSources, from portal version 4 on; with it the portal may hand
// out a restore token at Start.
constexpr std::uint32_t persistUntilRevoked = 2;
// What the tablet is told a grant shows when the desktop names it no better.
constexpr const char* wholeScreenName = "Whole screen";
constexpr const char* windowName = "Window";

template <typename T, void (*Free)(T*)>
struct Deleter {
    // The freeing function is a template argument, so the deleter itself carries no state and each
    // alias below needs no constructor argument.
    void operator()(T* p) const {
        if (p) Free(p);
    }
};
// g_object_unref takes an untyped pointer, while Deleter wants a function of exactly void(T*);
// this wrapper bridges the two.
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
// pw_core_disconnect returns an int, so it cannot be Deleter's argument directly.
void disconnectCore(pw_core* core) { pw_core_disconnect(core); }
using CorePtr = std::unique_ptr<pw_core, Deleter<pw_core, disconnectCore>>;
using StreamPtr = std::unique_ptr<pw_stream, Deleter<pw_stream, pw_stream_destroy>>;
// A registry is a proxy underneath and has no destroy call of its own, hence the cast.
void destroyProxy(pw_registry* registry) { pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry)); }
using RegistryPtr = std::unique_ptr<pw_registry, Deleter<pw_registry, destroyProxy>>;

// What an asynchronous bus call answers. A call cancelled by a stop may answer after its caller
// has gone: the answer is the callback's own as much as the caller's.
struct Reply {
    // Set as the last step of the callback; runUntil() in call() waits for it.
    bool done = false;
    // Null although `done` is set means that the call failed, and `error` says why.
    VariantPtr value;
    ErrorPtr error;
    GObjectPtr<GUnixFDList> fds;
};

// A portal request's Response signal.
struct Response {
    bool done = false;
    // 0 is success and 1 a request the person cancelled; request() treats the other values as a
    // failure of the portal.
    std::uint32_t code = 0;
    VariantPtr results;
};

// A bus signal subscription, removed with its owner.
class Subscription {
public:
    Subscription() = default;
    // Keeps a bare pointer to the bus, without a reference: the owner must reset the subscription
    // before it lets go of the connection. An id of 0 stands for no subscription.
    Subscription(GDBusConnection* bus, guint id) : bus_(bus), id_(id) {}
    ~Subscription() { reset(); }
    Subscription(const Subscription&) = delete;
    // There is move assignment but no move constructor; returning a fresh Subscription by value
    // works because it is built in place. On assignment the right-hand side is already subscribed
    // when the old subscription is dropped.
    Subscription& operator=(Subscription&& other) noexcept {
        reset();
        bus_ = std::exchange(other.bus_, nullptr);
        id_ = std::exchange(other.id_, 0);
        return *this;
    }
    // Harmless to call twice, since both fields are cleared.
    void reset() {
        if (bus_ && id_) g_dbus_connection_signal_unsubscribe(bus_, id_);
        bus_ = nullptr;
        id_ = 0;
    }

private:
    GDBusConnection* bus_ = nullptr;
    guint id_ = 0;
};

// A source attached to a context, removed with its owner.
class Source {
public:
    Source() = default;
    // Takes over the creator's reference to `source`; attaching makes the context hold one of its
    // own. The callback should be set before this, as the context may dispatch the source from
    // here on.
    Source(GSource* source, GMainContext* context) : source_(source) { g_source_attach(source_, context); }
    ~Source() { reset(); }
    Source(const Source&) = delete;
    Source& operator=(Source&& other) noexcept {
        reset();
        source_ = std::exchange(other.source_, nullptr);
        return *this;
    }
    // Destroying detaches the source from its context, so its callback does not run again; unref
    // then gives up the reference taken over in the constructor.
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
    // GLib delivers the answers of asynchronous bus calls and the subscribed signals to the
    // context that was the thread default when they were made. Constructor and destructor must
    // therefore run on the same thread, the one that iterates the context.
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

// Gathers the several codes for a timeout, from GIO and from the bus. A null error matches none of
// them and gives false.
bool isNoAnswer(const GError* error) {
    return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT);
}

// The part of a picture that changed since the last one delivered, in the buffer's pixels.
struct Damage {
    // Set when the changes cannot be told: after a new format, or when a buffer comes without
    // damage metadata. It outweighs `area`.
    bool whole = false;
    // One rectangle around all reported changes, also those of buffers that were skipped; empty
    // when nothing was reported.
    core::Area area;
};

// What a share is started with.
struct Target {
    bool portal = true;  // false: a PipeWire node alone
    // May be null for a stream on a bare PipeWire node, so deliver() checks it; the portal path
    // uses it unchecked.
    std::shared_ptr<Grants> grants;
    // Whether the stored token is sent along, so that the portal can repeat the last grant without
    // its dialog.
    bool restore = false;
    std::string parentWindow;
    std::vector<Rect> monitors;  // the desktop's, as the toolkit lists them
    std::chrono::milliseconds stepLimit = defaultStepLimit;
    // Used when `portal` is false; otherwise openPortal() puts the granted node in its place.
    std::uint32_t node = 0;
};

// One share: the portal's session, then its PipeWire stream. Lives on the stream's capture thread,
// which runs its main context and, through it, the PipeWire loop: every callback comes there.
class Session {
public:
    Session(std::shared_ptr<core::StreamCore> core, Target target)
        : core_(std::move(core)), target_(std::move(target)) {}
    // run() has normally closed already; the second call finds the PipeWire objects and the bus
    // null and passes over them.
    ~Session() { close(); }

    // Blocks the capture thread for the whole share. `started` is called once: with the error if
    // opening failed, else before the loop begins.
    void run(Stream::Completion started) {
        auto error = open();
        // Also empty when a stop cut the opening short. Then `started` gets no error, loop()
        // returns at once because the core is stopping, and the share finishes without an error.
        if (error) {
            // Everything is torn down before the core is finished and the caller hears of it, so
            // that no callback of this share can follow the answer.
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
    OptionalError openPortal(int& fd, std::uint32_t& node);
    OptionalError openPipeWire(int fd, std::uint32_t node);
    OptionalError firstPicture();
    OptionalError loop();
    void close();
    // Runs the context until `done`; false when a stop was asked or `deadline` passed first.
    bool runUntil(const std::function<bool()>& done, std::optional<Clock::time_point> deadline = std::nullopt);
    OptionalError portalError(GError* error) const;
    // A call of the portal, answered within the step limit. No error and no reply: a stop was asked.
    OptionalError call(const char* path, const char* interface, const char* method, GVariant* parameters,
                       VariantPtr& reply, GObjectPtr<GUnixFDList>* fds = nullptr);
    // A call of the ScreenCast portal that answers through a request, `parameters` made with the
    // request's handle token. Its response is waited for at most the step limit, or, with
    // `asksPerson`, as long as the person takes. No error and no results: a stop was asked.
    OptionalError request(const char* method, const std::function<GVariant*(const char* token)>& parameters,
                          bool asksPerson, VariantPtr& results);
    std::string newToken();
    std::string senderPath(const char* kind, const std::string& token) const;
    void onParamChanged(std::uint32_t id, const spa_pod* param);
    void onProcess();
    void onTick();
    void deliverHeld(bool tick);
    void deliver(pw_buffer* buffer);
    void noteDamage(const spa_buffer* buffer);
    core::Area validArea(const spa_buffer* buffer) const;

    // Shared with the stream object, which asks for the stop; `stopping()` and the wake descriptor
    // carry that request to this thread.
    std::shared_ptr<core::StreamCore> core_;
    const Target target_;

    // Declared before the sources, the cancellable and the bus, and so destroyed after them: they
    // still refer to it.
    ThreadContext context_;
    Source wakeSource_, tickSource_, pipewireSource_;
    GObjectPtr<GCancellable> cancellable_{g_cancellable_new()};
    GObjectPtr<GDBusConnection> bus_;
    unsigned tokens_ = 0;
    std::string sessionHandle_;
    // Set while a Response is awaited and left set when a stop interrupts the wait; close() uses
    // it to take down an open dialog.
    std::string pendingRequest_;  // a request whose response is awaited, closed on a stop
    Subscription closedSubscription_;
    bool closed_ = false;  // by the desktop

    // The PipeWire members stand in the order they depend on each other, loop first. close()
    // destroys them explicitly, users before what they use.
    LoopPtr loop_;
    ContextPtr pwContext_;
    CorePtr pwCore_;
    StreamPtr stream_;
    RegistryPtr registry_;
    std::uint32_t node_ = 0;
    bool nodeGone_ = false;  // the desktop's end of the stream went away
    // Hooks and event tables are linked into PipeWire's own lists by address, so they live in the
    // Session and must be removed before it goes.
    spa_hook registryListener_{};
    pw_registry_events registryEvents_{};
    spa_hook coreListener_{};
    spa_hook streamListener_{};
    pw_core_events coreEvents_{};
    pw_stream_events streamEvents_{};
    bool pipewireLost_ = false;
    // The last state PipeWire reported; the predicates of firstPicture() and loop() read it after
    // each turn of the context.
    pw_stream_state state_ = PW_STREAM_STATE_UNCONNECTED;
    spa_video_info_raw format_{};
    // Still owned by the stream: it must be queued back, or forgotten when PipeWire removes the
    // buffer.
    pw_buffer* held_ = nullptr;           // the newest picture, until its frame interval has passed
    Damage damage_;                       // what changed since the last delivered picture
    std::optional<core::Area> lastArea_;  // the part of the buffer the last delivered picture showed
    bool pictured_ = false;               // a picture was delivered
    Clock::duration interval_{};
    // Empty until the first delivery, so the first picture need not wait for an interval to pass.
    std::optional<Clock::time_point> lastDelivery_;
    // Kept between pictures so that its memory is reused.
    std::vector<std::uint8_t> converted_;  // red-first pixels in blue-first order
};

// Maps a failed bus call to the errors shown to the user. A missing error object counts as no
// answer.
OptionalError Session::portalError(GError* error) const {
    if (!error) return makeError(ErrorCode::noAnswer);
    // The wake source's cancelling of `cancellable_` yields this code. When runUntil() notices the
    // stop before the answer, call() returns without an error instead.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return makeError(ErrorCode::refused);
    if (isNoAnswer(error)) return makeError(ErrorCode::noAnswer);
    // Nobody owns the portal's name, or its owner does not know the object, interface or method:
    // for the user, in each case, there is no portal.
    if (error->domain == G_DBUS_ERROR &&
        (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_UNKNOWN_METHOD ||
         error->code == G_DBUS_ERROR_UNKNOWN_INTERFACE || error->code == G_DBUS_ERROR_UNKNOWN_OBJECT ||
         error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER))
        return makeError(ErrorCode::portalMissing);
    // The portal's own words, without the bus's error name in front.
    GError* copy = g_error_copy(error);
    // Strips the text in place, hence the copy: the original belongs to the caller's Reply.
    g_dbus_error_strip_remote_error(copy);
    ErrorPtr stripped(copy);
    return makeError(ErrorCode::failed, stripped->message);
}

// The order of the checks matters: a result that arrived in the same turn as a stop or the
// deadline still counts as done.
bool Session::runUntil(const std::function<bool()>& done, std::optional<Clock::time_point> deadline) {
    while (!done()) {
        if (core_->stopping()) return false;
        if (deadline && Clock::now() >= *deadline) return false;
        // Blocks until some source fires. The tick source bounds that wait to about one frame
        // interval, and without it a deadline would be noticed only when something else happened;
        // the wake source does the same for a stop.
        g_main_context_iteration(context_.get(), TRUE);
    }
    return true;
}

// Prepares the sources that runUntil() relies on, then opens portal and PipeWire in turn. No error
// means either a first picture or a stop, so the caller has to ask the core which.
OptionalError Session::open() {
    // Woken when a stop is asked, also in the middle of the dialog.
    auto* wake = g_unix_fd_source_new(core_->wakeDescriptor(), G_IO_IN);
    // Cancelling ends a bus call that is under way. The source is removed after it fires once:
    // nothing here reads the descriptor, so while that stayed readable, a source left in place
    // would fire in every turn.
    g_source_set_callback(wake, G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer data) -> gboolean {
                              g_cancellable_cancel(static_cast<GCancellable*>(data));
                              return G_SOURCE_REMOVE;
                          }),
                          cancellable_.get(), nullptr);
    wakeSource_ = Source(wake, context_.get());
    // Ticks at the frame interval: deadlines while waiting, pictures while streaming.
    const double seconds = core_->configuration.minimumFrameInterval.seconds();
    // An interval of zero or less falls back to 1/60 s. For 1/30 s `interval_` is 33.3 ms and the
    // timer below, which counts whole milliseconds, gets 33; for the fallback it gets 17.
    interval_ =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds > 0 ? seconds : 1.0 / 60));
    auto* tick = g_timeout_source_new(guint(std::lround(1000 * (seconds > 0 ? seconds : 1.0 / 60))));
    g_source_set_callback(
        tick,
        +[](gpointer data) -> gboolean {
            // The bare pointer holds because close() removes the tick source while the Session
            // still exists.
            static_cast<Session*>(data)->onTick();
            return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    tickSource_ = Source(tick, context_.get());

    // Stays -1 without the portal; openPipeWire() then connects to the session's own daemon.
    int fd = -1;
    std::uint32_t node = target_.node;
    if (target_.portal) {
        if (auto error = openPortal(fd, node)) return error;
        // openPortal() returns no error after a stop as well, at a point where the node may not be
        // known yet.
        if (core_->stopping()) return std::nullopt;
    }
    if (auto error = openPipeWire(fd, node)) return error;
    if (core_->stopping()) return std::nullopt;
    return firstPicture();
}

// The token becomes the last element of an object path, so it keeps to letters, digits and
// underscores. The counter keeps the tokens of one share apart, the random number those of
// different shares: "quillory123_1", then "quillory456_2".
std::string Session::newToken() {
    return "quillory" + std::to_string(g_random_int()) + "_" + std::to_string(++tokens_);
}

// Where the portal puts a request or session of ours: the path is made of our unique bus name.
std::string Session::senderPath(const char* kind, const std::string& token) const {
    // For the unique name ":1.42", kind "request" and token "quillory7_2" the path ends in
    // "/request/1_42/quillory7_2": the colon goes and dots turn into underscores, as a path
    // element may hold neither.
    std::string sender = g_dbus_connection_get_unique_name(bus_.get());
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    for (auto& c : sender)
        if (c == '.') c = '_';
    return std::string(portalPath) + "/" + kind + "/" + sender + "/" + token;
}

// Starts an asynchronous call and runs the context until it answers, so ticks, signals and a stop
// are handled meanwhile. `parameters` may be a floating variant, which the call consumes. `reply`
// is touched on success alone.
OptionalError Session::call(const char* path, const char* interface, const char* method, GVariant* parameters,
                            VariantPtr& reply, GObjectPtr<GUnixFDList>* fds) {
    auto answer = std::make_shared<Reply>();
    // The callback gets a heap-allocated shared pointer of its own, so the Reply stays valid if
    // this method returns before the answer does.
    g_dbus_connection_call_with_unix_fd_list(
        bus_.get(), portalName, path, interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
        int(target_.stepLimit.count()), nullptr, cancellable_.get(),
        +[](GObject* source, GAsyncResult* async, gpointer data) {
            // Takes ownership of that heap pointer and frees it on return; it runs once per call,
            // also when the call is cancelled.
            std::unique_ptr<std::shared_ptr<Reply>> answer(static_cast<std::shared_ptr<Reply>*>(data));
            GError* error = nullptr;
            GUnixFDList* fds = nullptr;
            (*answer)->value.reset(
                g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &fds, async, &error));
            (*answer)->fds.reset(fds);
            (*answer)->error.reset(error);
            (*answer)->done = true;
        },
        new std::shared_ptr<Reply>(answer));
    // The bus gives up at the step limit; the deadline here only backs it up.
    if (!runUntil([&] { return answer->done; }, Clock::now() + target_.stepLimit + 1s))
        return core_->stopping() ? OptionalError() : makeError(ErrorCode::noAnswer);
    // Done without a value: the bus or the portal reported an error.
    if (!answer->value) return portalError(answer->error.get());
    reply = std::move(answer->value);
    // Without a taker the list goes with the Reply, and that closes its descriptors.
    if (fds) *fds = std::move(answer->fds);
    return std::nullopt;
}

// The portal answers such a call at once with the path of a request object, and sends the real
// result later as that object's Response signal. So there are two waits: call() for the path, then
// runUntil() for the signal.
OptionalError Session::request(const char* method, const std::function<GVariant*(const char* token)>& parameters,
                               bool asksPerson, VariantPtr& results) {
    // The same token goes into the guessed path and, through `parameters`, into the call's
    // options; that is what lets the path be known before the call.
    const auto token = newToken();
    auto path = senderPath("request", token);
    // Shared with the signal handler, whose own reference is freed by the function given last to
    // the subscription.
    auto response = std::make_shared<Response>();
    const auto subscribe = [&](const std::string& on) {
        return Subscription(bus_.get(),
                            g_dbus_connection_signal_subscribe(
                                bus_.get(), portalName, requestInterface, "Response", on.c_str(), nullptr,
                                G_DBUS_SIGNAL_FLAGS_NONE,
                                +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                    GVariant* parameters, gpointer data) {
                                    auto& response = **static_cast<std::shared_ptr<Response>*>(data);
                                    // The first well-formed signal wins; a later one or one of
                                    // another shape leaves the response as it is.
                                    if (response.done || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})")))
                                        return;
                                    GVariant* results = nullptr;
                                    // "@a{sv}" hands out a new reference to the dictionary, which
                                    // `results` adopts on the next line.
                                    g_variant_get(parameters, "(u@a{sv})", &response.code, &results);
                                    response.results.reset(results);
                                    response.done = true;
                                },
                                new std::shared_ptr<Response>(response),
                                +[](gpointer data) { delete static_cast<std::shared_ptr<Response>*>(data); }));
    };
    // Subscribed before the call, so that a quick response is not missed; a stop while the call is
    // on its way closes the request all the same.
    auto subscription = subscribe(path);
    // Set to the guessed path already, because the real one is not known until the call returns.
    pendingRequest_ = path;
    VariantPtr reply;
    // The call failed, so there is no request left to close.
    if (auto error = call(portalPath, screenCastInterface, method, parameters(token.c_str()), reply)) {
        pendingRequest_.clear();
        return error;
    }
    // A stop came during the call. `pendingRequest_` stays set on purpose: close() then closes the
    // request by its guessed path.
    if (!reply) return std::nullopt;
    const char* handle = nullptr;
    // The type is checked first because g_variant_get demands an exact match. "&o" borrows the
    // text from `reply`, which lives until the end of this method.
    if (g_variant_is_of_type(reply.get(), G_VARIANT_TYPE("(o)"))) g_variant_get(reply.get(), "(&o)", &handle);
    // Older portals choose the path themselves.
    if (handle && path != handle) {
        path = handle;
        subscription = subscribe(path);
    }
    pendingRequest_ = path;
    // Left empty when the person is asked, so that a dialog may stay open for as long as it takes;
    // a stop still ends the wait.
    std::optional<Clock::time_point> deadline;
    if (!asksPerson) deadline = Clock::now() + target_.stepLimit;
    const bool answered = runUntil([&] { return response->done; }, deadline);
    // Returns before the path is cleared, so that close() can take the dialog down.
    if (core_->stopping()) return std::nullopt;
    pendingRequest_.clear();
    if (!answered) return makeError(ErrorCode::noAnswer);
    // The person closed or declined the dialog, which is kept apart from a portal that failed.
    if (response->code == 1) return makeError(ErrorCode::refused);
    if (response->code != 0) return makeError(ErrorCode::failed, "its portal reported an error");
    results = std::move(response->results);
    return std::nullopt;
}

// Goes through the portal's steps in their required order: read what it offers, CreateSession,
// SelectSources, Start, OpenPipeWireRemote. Each step can end early with an error or, on a stop,
// with neither error nor result. On success `fd` belongs to the caller.
OptionalError Session::openPortal(int& fd, std::uint32_t& node) {
    GError* failure = nullptr;
    // Gives the process's shared session-bus connection; signals and answers still come to this
    // thread's own context.
    bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure));
    ErrorPtr busError(failure);
    if (!bus_) return makeError(ErrorCode::portalMissing);

    // What the desktop offers: the portal refuses the rest.
    VariantPtr reply;
    // Silence is reported as such; any other failure of this first question is taken to mean that
    // there is no portal.
    if (auto error = call(portalPath, "org.freedesktop.DBus.Properties", "GetAll",
                          g_variant_new("(s)", screenCastInterface), reply))
        return error->code == int(ErrorCode::noAnswer) ? error : makeError(ErrorCode::portalMissing);
    if (!reply) return std::nullopt;
    // A lookup leaves its variable alone when the key is missing or of another type, so 0 means
    // "not told".
    std::uint32_t version = 0, sourceTypes = 0, cursorModes = 0;
    {
        GVariant* props = nullptr;
        g_variant_get(reply.get(), "(@a{sv})", &props);
        VariantPtr properties(props);
        g_variant_lookup(properties.get(), "version", "u", &version);
        g_variant_lookup(properties.get(), "AvailableSourceTypes", "u", &sourceTypes);
        g_variant_lookup(properties.get(), "AvailableCursorModes", "u", &cursorModes);
    }
    if (!version) return makeError(ErrorCode::portalMissing);
    // Keeps the two kinds handled here: an offer of 7 becomes 3, monitors and windows. If neither
    // bit is left, monitors are asked for all the same.
    std::uint32_t outputs = sourceTypes & (monitorSource | windowSource);
    if (!outputs) outputs = monitorSource;
    // The cursor is embedded when it is wanted and offered, and also when the portal can't hide
    // it: an offer of 2 alone gives embedded whatever the configuration says. Where no modes are
    // told, the value is not sent.
    std::uint32_t cursor = cursorHidden;
    if (core_->configuration.showsCursor && (cursorModes & cursorEmbedded))
        cursor = cursorEmbedded;
    else if (!(cursorModes & cursorHidden) && (cursorModes & cursorEmbedded))
        cursor = cursorEmbedded;

    VariantPtr results;
    // Names the session, as distinct from the token each request gets for itself.
    const auto sessionToken = newToken();
    if (auto error = request(
            "CreateSession",
            [&](const char* token) {
                GVariantBuilder options;
                g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
                g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token));
                g_variant_builder_add(&options, "{sv}", "session_handle_token",
                                      g_variant_new_string(sessionToken.c_str()));
                // Consumes the builder, so it needs no clearing. The same holds for the builders
                // of the later steps.
                return g_variant_new("(a{sv})", &options);
            },
            false, results))
        return error;
    if (!results) return std::nullopt;
    const char* handle = nullptr;
    // A text by the portal's own description, an object path by some portals'.
    if (!g_variant_lookup(results.get(), "session_handle", "&s", &handle))
        g_variant_lookup(results.get(), "session_handle", "&o", &handle);
    // The handle is used as an object path in a subscription and in later calls, so it has to be a
    // valid one. It is borrowed from `results`, hence the copy on the next line.
    if (!handle || !g_variant_is_object_path(handle)) return makeError(ErrorCode::failed, "no session");
    sessionHandle_ = handle;
    // From here on the desktop may end the session at any moment. The handler only sets a flag,
    // which the waits look at; its bare pointer holds because close() drops the subscription
    // first.
    closedSubscription_ =
        Subscription(bus_.get(), g_dbus_connection_signal_subscribe(
                                     bus_.get(), portalName, sessionInterface, "Closed", sessionHandle_.c_str(),
                                     nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                     +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                         GVariant*, gpointer data) { static_cast<Session*>(data)->closed_ = true; },
                                     this, nullptr));

    // Without `restore` no token goes out, and the person chooses anew in the dialog.
    const auto token = target_.restore ? target_.grants->token() : std::nullopt;
    if (auto error = request(
            "SelectSources",
            [&](const char* requestToken) {
                GVariantBuilder options;
                g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
                g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(requestToken));
                g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(outputs));
                // One source per share: further down only the first stream of the answer is read.
                g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
                // The option came with version 2 of the interface, and the restoring below with
                // version 4; older portals are not sent what they do not know.
                if (version >= 2 && cursorModes)
                    g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(cursor));
                if (version >= 4) {
                    g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(persistUntilRevoked));
                    if (token)
                        g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(token->c_str()));
                }
                return g_variant_new("(oa{sv})", sessionHandle_.c_str(), &options);
            },
            false, results))
        return error;
    if (!results) return std::nullopt;

    // The dialog: the person takes as long as they take.
    if (auto error = request(
            "Start",
            [&](const char* requestToken) {
                GVariantBuilder options;
                g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
                g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(requestToken));
                // An empty parent window is allowed and means a dialog without a parent.
                return g_variant_new("(osa{sv})", sessionHandle_.c_str(), target_.parentWindow.c_str(), &options);
            },
            true, results))
        return error;
    if (!results) return std::nullopt;
    // The session went away while the dialog was open, which counts as a refusal, not as an ended
    // share.
    if (closed_) return makeError(ErrorCode::refused);

    // The lookup checks the type as well, so a missing list and one of another shape both come
    // back null.
    GVariant* streamList = g_variant_lookup_value(results.get(), "streams", G_VARIANT_TYPE("a(ua{sv})"));
    VariantPtr streams(streamList);
    if (!streams || g_variant_n_children(streams.get()) == 0) return makeError(ErrorCode::failed, "no stream granted");
    GVariant* props = nullptr;
    // Takes the first stream's node id and a new reference to its properties.
    g_variant_get_child(streams.get(), 0, "(u@a{sv})", &node, &props);
    VariantPtr properties(props);
    Grant grant;
    gint32 width = 0, height = 0;
    // The size is optional. Without it the grant keeps its default size until the first picture
    // reports one through resized().
    if (g_variant_lookup(properties.get(), "size", "(ii)", &width, &height)) grant.width = width, grant.height = height;
    // Assumed when the portal does not tell the type.
    std::uint32_t sourceType = monitorSource;
    g_variant_lookup(properties.get(), "source_type", "u", &sourceType);
    // Only a portal that offers windows grants one (wlroots' reports its monitors as windows).
    grant.name = sourceType == windowSource && (outputs & windowSource) ? windowName : wholeScreenName;
    gint32 x = 0, y = 0;
    // (wlroots' gives every monitor the position 0, 0: a portal that offers no windows is not asked.)
    if (grant.name == wholeScreenName && target_.monitors.size() > 1 && (outputs & windowSource) &&
        g_variant_lookup(properties.get(), "position", "(ii)", &x, &y)) {
        // One of several: numbered as the X11 backend numbers them, where it matches one exactly.
        std::optional<std::size_t> match;
        // Looks for exactly one monitor with the granted place and size. With monitors of
        // 1920×1080 at x = 0 and x = 1920, a grant at 1920, 0 matches the second and is named
        // "Screen 2". Mirrored monitors share one rectangle: the second match clears the first and
        // ends the search, and the general name stays.
        for (std::size_t k = 0; k < target_.monitors.size(); ++k) {
            const auto& m = target_.monitors[k];
            if (m != Rect{double(x), double(y), double(width), double(height)}) continue;
            match = match ? std::nullopt : std::optional(k);
            if (!match) break;
        }
        if (match) grant.name = "Screen " + std::to_string(*match + 1);
    }
    core_->setSharedName(grant.name);
    const char* restoreToken = nullptr;
    // Borrowed from `results`. A Start that brings no token leaves it null, and granted() then
    // forgets the stored one, because a token that was used may not work again.
    g_variant_lookup(results.get(), "restore_token", "&s", &restoreToken);
    target_.grants->granted(restoreToken ? std::optional<std::string>(restoreToken) : std::nullopt, grant);

    GObjectPtr<GUnixFDList> fds;
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    if (auto error = call(portalPath, screenCastInterface, "OpenPipeWireRemote",
                          g_variant_new("(oa{sv})", sessionHandle_.c_str(), &options), reply, &fds))
        return error;
    if (!reply) return std::nullopt;
    // The reply holds an index into the descriptor list that came with the message, not a
    // descriptor.
    gint32 index = -1;
    if (g_variant_is_of_type(reply.get(), G_VARIANT_TYPE("(h)"))) g_variant_get(reply.get(), "(h)", &index);
    // Gives a duplicate that the caller must close; the list closes its own copy when it goes.
    fd = fds && index >= 0 ? g_unix_fd_list_get(fds.get(), index, nullptr) : -1;
    if (fd < 0) return makeError(ErrorCode::failed, "no PipeWire connection");
    return std::nullopt;
}

// Takes over `fd`: it is closed here on the failures before the connect, and belongs to PipeWire
// from the connect on, also if that fails. Then it sets up the listeners and offers the formats;
// pictures arrive later, through the context.
OptionalError Session::openPipeWire(int fd, std::uint32_t node) {
    pipewire::AllSignalsBlocked blocked;
    pw_init(nullptr, nullptr);
    loop_.reset(pw_loop_new(nullptr));
    if (!loop_) {
        if (fd >= 0) ::close(fd);
        return makeError(ErrorCode::pipewireLost);
    }
    // Marks this thread as the loop's; close() makes the matching leave.
    pw_loop_enter(loop_.get());
    auto* source = g_unix_fd_source_new(pw_loop_get_fd(loop_.get()), G_IO_IN);
    g_source_set_callback(source, G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer data) -> gboolean {
                              // Zero timeout: the loop handles what is ready and returns, because
                              // the waiting is done by the GLib context, which polls the loop's
                              // descriptor.
                              pw_loop_iterate(static_cast<pw_loop*>(data), 0);
                              return G_SOURCE_CONTINUE;
                          }),
                          loop_.get(), nullptr);
    pipewireSource_ = Source(source, context_.get());

    pwContext_.reset(pw_context_new(loop_.get(), nullptr, 0));
    if (!pwContext_) {
        if (fd >= 0) ::close(fd);
        return makeError(ErrorCode::pipewireLost);
    }
    // The portal's own connection where it gave one, else the session's daemon.
    pwCore_.reset(fd >= 0 ? pw_context_connect_fd(pwContext_.get(), fd, nullptr, 0)
                          : pw_context_connect(pwContext_.get(), nullptr, 0));
    if (!pwCore_) return makeError(ErrorCode::pipewireLost);
    coreEvents_.version = PW_VERSION_CORE_EVENTS;
    // Errors of other objects are passed over here; one on the core itself means that the
    // connection is gone.
    coreEvents_.error = [](void* data, std::uint32_t id, int, int, const char*) {
        if (id == PW_ID_CORE) static_cast<Session*>(data)->pipewireLost_ = true;
    };
    pw_core_add_listener(pwCore_.get(), &coreListener_, &coreEvents_, this);
    // A stream whose node goes away just pauses: the node's removal says that the share ended.
    node_ = node;
    registry_.reset(pw_core_get_registry(pwCore_.get(), PW_VERSION_REGISTRY, 0));
    // Without a registry the share still runs, but the node's removal goes unnoticed.
    if (registry_) {
        registryEvents_.version = PW_VERSION_REGISTRY_EVENTS;
        // Reports every object that leaves the PipeWire graph, so the id is compared with the
        // shared node's.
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
        static_cast<Session*>(data)->state_ = state;
    };
    streamEvents_.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
        static_cast<Session*>(data)->onParamChanged(id, param);
    };
    streamEvents_.process = [](void* data) { static_cast<Session*>(data)->onProcess(); };
    // PipeWire takes buffers away, for instance at a new format. A held one must be forgotten
    // then, or a later tick would read freed memory.
    streamEvents_.remove_buffer = [](void* data, pw_buffer* buffer) {
        auto* self = static_cast<Session*>(data);
        if (self->held_ == buffer) self->held_ = nullptr;
    };
    pw_stream_add_listener(stream_.get(), &streamListener_, &streamEvents_, this);

    // Shared-memory formats only, blue-first or red-first, at most as often as the stream delivers.
    std::uint8_t storage[2048];
    // The built parameters point into `storage`, so it has to live until the connect call below
    // has read them.
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const auto& config = core_->configuration;
    // Whole frames per second, rounded down: an interval of 1/30 gives 30 and one of 1001/30000
    // gives 29. It is at least 1, and 60 where no interval is set.
    const int rate = config.minimumFrameInterval.value > 0
                         ? std::max(1, int(config.minimumFrameInterval.timescale / config.minimumFrameInterval.value))
                         : 60;
    const spa_rectangle defaultSize{1920, 1080}, smallest{1, 1}, largest{16384, 16384};
    // A frame rate of 0/1 stands for a variable one, with pictures coming as the content changes;
    // the cap is given separately as the maximum rate.
    const spa_fraction variable{0, 1}, slowest{1, 1}, fastest{std::uint32_t(rate), 1};
    const spa_pod* params[1];
    // In the list of choices the first format is the preferred one and is then named again among
    // the four alternatives, hence the 5.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                               SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defaultSize, &smallest, &largest),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&variable), SPA_FORMAT_VIDEO_maxFramerate,
        SPA_POD_CHOICE_RANGE_Fraction(&fastest, &slowest, &fastest)));
    // Mapped buffers let deliver() read the pixels through a plain pointer. As real-time
    // processing is not asked for, the process callback runs from the loop, and so on this thread.
    const auto flags = pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
    if (pw_stream_connect(stream_.get(), PW_DIRECTION_INPUT, node, flags, params, 1) < 0)
        return makeError(ErrorCode::pipewireLost);
    return std::nullopt;
}

// The stream counts as started at its first picture: a stream that runs but shows nothing is no share.
OptionalError Session::firstPicture() {
    // Leaves the wait for a failure as well as for a picture, so that a lost connection is
    // reported at once and not after ten seconds.
    const bool pictured = runUntil(
        [this] { return pictured_ || pipewireLost_ || closed_ || nodeGone_ || state_ == PW_STREAM_STATE_ERROR; },
        Clock::now() + firstPictureLimit);
    if (core_->stopping()) return std::nullopt;
    // An end of the share is checked before the picture: one that came and went within the wait is
    // no start.
    if (closed_ || nodeGone_) return makeError(ErrorCode::closedByDesktop);
    if (pipewireLost_ || state_ == PW_STREAM_STATE_ERROR) return makeError(ErrorCode::pipewireLost);
    if (!pictured) return makeError(ErrorCode::noPictures);
    return std::nullopt;
}

// Second half of the format negotiation: PipeWire names the format it settled on, and the answer
// says which buffers and metadata are wanted. A null parameter means that the format was cleared,
// and is ignored.
void Session::onParamChanged(std::uint32_t id, const spa_pod* param) {
    if (id != SPA_PARAM_Format || !param) return;
    spa_video_info_raw format{};
    std::uint32_t mediaType = 0, mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
        mediaSubtype != SPA_MEDIA_SUBTYPE_raw || spa_format_video_raw_parse(param, &format) < 0)
        return;
    // A new size (the monitor changed mode, the window was resized) comes as a new format.
    format_ = format;
    // Damage gathered so far refers to the old size, so the next picture goes out whole.
    damage_.whole = true;
    std::uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const spa_pod* params[3];
    // Only memory that the processor can read directly is accepted, since the pixels are read from
    // here.
    params[0] = static_cast<const spa_pod*>(
        spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
                                   SPA_PARAM_BUFFERS_dataType,
                                   SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    // A window may come inside a larger buffer, its place named by the crop; what changed, by the damage.
    params[1] = static_cast<const spa_pod*>(
        spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                   SPA_POD_Id(SPA_META_VideoCrop), SPA_PARAM_META_size,
                                   SPA_POD_Int(sizeof(spa_meta_region))));
    // Room for up to 16 changed rectangles per picture; the producer may settle for fewer, down to
    // one.
    params[2] = static_cast<const spa_pod*>(
        spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                   SPA_POD_Id(SPA_META_VideoDamage), SPA_PARAM_META_size,
                                   SPA_POD_CHOICE_RANGE_Int(sizeof(spa_meta_region) * 16, sizeof(spa_meta_region),
                                                            sizeof(spa_meta_region) * 16)));
    pw_stream_update_params(stream_.get(), params, 3);
}

// Whether a buffer holds a picture at all: some desktops send buffers that only carry metadata.
bool holdsPicture(const pw_buffer* buffer) {
    // Needs mapped data, a chunk that is not marked corrupted and a size above zero.
    const auto* spa = buffer->buffer;
    if (!spa || spa->n_datas < 1) return false;
    const auto& d = spa->datas[0];
    return d.data && d.chunk && !(d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) && d.chunk->size > 0;
}

// Adds a buffer's changes to `damage_`. It has to see each buffer with a picture, also one that is
// then skipped: the next delivered picture contains those changes too.
void Session::noteDamage(const spa_buffer* buffer) {
    auto* meta = spa_buffer_find_meta(buffer, SPA_META_VideoDamage);
    if (!meta) {
        damage_.whole = true;
        return;
    }
    spa_meta_region* region;
    spa_meta_for_each(region, meta) {
        // The first region without a size ends the list. A list with no valid region adds nothing,
        // which says that the picture did not change.
        if (!spa_meta_region_is_valid(region)) break;
        const core::Area area{region->region.position.x, region->region.position.y, int(region->region.size.width),
                              int(region->region.size.height)};
        damage_.area = damage_.area.united(area);
    }
}

// Finds the part of the buffer to show. In a 1920×1080 buffer a crop at 1800, 0 of 300×1080 has
// its right edge at 2100; that is cut to 1920, leaving a width of 120. Without a usable crop the
// whole buffer is shown.
core::Area Session::validArea(const spa_buffer* buffer) const {
    const core::Area whole{0, 0, int(format_.size.width), int(format_.size.height)};
    auto* crop =
        static_cast<spa_meta_region*>(spa_buffer_find_meta_data(buffer, SPA_META_VideoCrop, sizeof(spa_meta_region)));
    if (!crop || !spa_meta_region_is_valid(crop)) return whole;
    // Computed in 64 bits, as position plus size may not fit in an int.
    const long long right = (long long)crop->region.position.x + crop->region.size.width;
    const long long bottom = (long long)crop->region.position.y + crop->region.size.height;
    const core::Area named{crop->region.position.x, crop->region.position.y,
                           int(std::min<long long>(right, whole.width) - crop->region.position.x),
                           int(std::min<long long>(bottom, whole.height) - crop->region.position.y)};
    // Cuts off what lies left of or above the buffer; right and bottom were limited above.
    const auto area = named.intersected(whole);
    return area.empty() ? whole : area;
}

// Empties the queue in one go and keeps a single buffer out of it, so that the producer gets the
// others back and does not run short.
void Session::onProcess() {
    // Only the newest picture counts; older ones go straight back, what changed in them kept.
    pw_buffer* newest = nullptr;
    while (auto* b = pw_stream_dequeue_buffer(stream_.get())) {
        if (!holdsPicture(b)) {
            pw_stream_queue_buffer(stream_.get(), b);
            continue;
        }
        noteDamage(b->buffer);
        if (newest) pw_stream_queue_buffer(stream_.get(), newest);
        newest = b;
    }
    // Only metadata came; a picture held from before stays in place.
    if (!newest) return;
    // The held picture was not delivered in time and is replaced. Its changes are in `damage_`
    // already.
    if (held_) pw_stream_queue_buffer(stream_.get(), held_);
    held_ = newest;
    // At once when the frame interval allows it, else at the tick that follows.
    deliverHeld(false);
}

void Session::onTick() { deliverHeld(true); }

// Sends the held picture if the core has room and the interval has passed; otherwise it stays held
// for a later tick. `tick` tells the timer's call from that of a new picture: only the timer
// repeats the last one.
void Session::deliverHeld(bool tick) {
    assert(g_main_context_is_owner(context_.get()));
    // Ticks start in open(), before there is a stream. With a full core the buffer is kept, not
    // dropped.
    if (!stream_ || core_->full()) return;
    // Nine tenths of the interval are enough: at 33.3 ms a picture may go out from 30 ms after the
    // last one. Asking for the full interval would push a picture that is 1 ms early to the next
    // tick.
    const auto now = Clock::now();
    // A little early counts as on time: the desktop's pictures and the ticks do not keep step.
    if (lastDelivery_ && now - *lastDelivery_ < interval_ * 9 / 10) return;
    if (!held_) {
        // Nothing changed: the last picture again, as idle, so that a refused one still goes out.
        if (tick) core_->repeatLast();
        return;
    }
    lastDelivery_ = now;
    // Taken out of `held_` first, so that the buffer has one owner while it is delivered.
    auto* buffer = std::exchange(held_, nullptr);
    deliver(buffer);
    // Goes back to the producer only after the delivery, as the pixels handed to the core can
    // point straight into it.
    pw_stream_queue_buffer(stream_.get(), buffer);
}

// Checks the buffer's layout, finds the part to show and what changed in it, puts the bytes in
// blue-first order and hands them to the core.
void Session::deliver(pw_buffer* buffer) {
    auto* spa = buffer->buffer;
    // Takes the gathered changes and starts an empty collection for the next picture.
    const auto damage = std::exchange(damage_, {});
    const auto& d = spa->datas[0];
    const int width = int(format_.size.width), height = int(format_.size.height);
    if (width <= 0 || height <= 0) return;
    // Bytes per row; where the chunk names none, the rows are taken as tightly packed, for example
    // 1920 × 4 = 7680.
    const std::size_t stride = d.chunk->stride > 0 ? std::size_t(d.chunk->stride) : std::size_t(width) * 4;
    // The offset may be given beyond the buffer and wraps around its size; the maximum with 1
    // avoids dividing by zero.
    const std::size_t offset = d.chunk->offset % std::max<std::uint32_t>(d.maxsize, 1);
    // Every read stays inside the buffer, whatever the chunk claims.
    if (stride < std::size_t(width) * 4 || offset + stride * std::size_t(height) > d.maxsize) return;
    if (format_.format != SPA_VIDEO_FORMAT_BGRx && format_.format != SPA_VIDEO_FORMAT_BGRA &&
        format_.format != SPA_VIDEO_FORMAT_RGBx && format_.format != SPA_VIDEO_FORMAT_RGBA)
        return;

    const auto area = validArea(spa);
    // Left empty, it tells the core that the whole picture is new. That is so for the first
    // picture, for unknown damage and when the shown part moved or changed its size.
    std::optional<core::Area> changed;
    if (pictured_ && !damage.whole && lastArea_ == area) {
        // Only what changed inside the shown part, in its own pixels; nothing: the picture stands.
        auto inside = damage.area.intersected(area);
        if (inside.empty()) return;
        // Moved from the buffer's coordinates to those of the shown part: with that part at 100,
        // 50, a change at 120, 60 becomes one at 20, 10 of the same size.
        changed = core::Area{inside.x - area.x, inside.y - area.y, inside.width, inside.height};
    }
    // The true size is known only from the pictures. It is reported at the first one and then only
    // when it changes, which spares the lock on all others.
    if (target_.grants && (!lastArea_ || lastArea_->width != area.width || lastArea_->height != area.height))
        target_.grants->resized(area.width, area.height);
    lastArea_ = area;

    // Skips whole rows, then four bytes per pixel: a part at 100, 50 with rows of 7680 bytes
    // starts 50 × 7680 + 400 = 384400 bytes after the offset.
    auto* first = static_cast<std::uint8_t*>(d.data) + offset + stride * std::size_t(area.y) + std::size_t(area.x) * 4;
    core::Pixels pixels{first, area.width, area.height, stride, 24};
    if (format_.format == SPA_VIDEO_FORMAT_RGBx || format_.format == SPA_VIDEO_FORMAT_RGBA) {
        converted_.resize(std::size_t(area.width) * 4 * area.height);
        // libyuv names formats by the little-endian word: its ABGR is red first in memory, its
        // ARGB blue first.
        libyuv::ABGRToARGB(pixels.data, int(stride), converted_.data(), area.width * 4, area.width, area.height);
        pixels.data = converted_.data();
        // The converted rows hold the shown part alone, without the buffer's padding, so the row
        // length changes along with the pointer.
        pixels.bytesPerRow = std::size_t(area.width) * 4;
    }
    core_->deliver(pixels, changed);
    // Ends the wait in firstPicture() and allows later pictures to name only their changes.
    pictured_ = true;
}

// Runs without a deadline until the share ends by itself or a stop is asked; delivery happens
// inside, in the callbacks. An unconnected stream counts as ended here, which it could not in
// firstPicture(), where the connecting may still be under way.
OptionalError Session::loop() {
    runUntil([this] {
        return pipewireLost_ || closed_ || nodeGone_ || state_ == PW_STREAM_STATE_ERROR ||
               state_ == PW_STREAM_STATE_UNCONNECTED;
    });
    if (core_->stopping()) return std::nullopt;
    // Checked first, since a lost connection can take the node or the stream down with it.
    if (pipewireLost_) return makeError(ErrorCode::pipewireLost);
    // The session closed, or its stream went away while PipeWire stays: the desktop ended it.
    return makeError(ErrorCode::closedByDesktop);
}

// Takes the share down, users before what they use: stream, registry, core, context, loop, then
// the bus. It copes with a share that was only partly opened, because each part is looked at
// before it is touched.
void Session::close() {
    if (stream_) {
        if (held_) pw_stream_queue_buffer(stream_.get(), held_);
        held_ = nullptr;
        // The hook goes before the stream, so that destroying it does not call back into the
        // Session. Registry and core follow the same order.
        spa_hook_remove(&streamListener_);
        stream_.reset();
    }
    // The registry is a proxy on the core's connection and has to go before the core.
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
        // Detached first: its callback iterates the loop that is destroyed two lines down.
        pipewireSource_.reset();
        pw_loop_leave(loop_.get());
        loop_.reset();
    }
    if (bus_) {
        // A dialog still open goes with the share; neither call is waited for.
        if (!pendingRequest_.empty())
            g_dbus_connection_call(bus_.get(), portalName, pendingRequest_.c_str(), requestInterface, "Close", nullptr,
                                   nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        // A session that the desktop closed itself no longer exists and needs no Close.
        if (!sessionHandle_.empty() && !closed_)
            g_dbus_connection_call(bus_.get(), portalName, sessionHandle_.c_str(), sessionInterface, "Close", nullptr,
                                   nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        // Written out before the connection may go: the bus reads them at once.
        g_dbus_connection_flush_sync(bus_.get(), nullptr, nullptr);
        pendingRequest_.clear();
        sessionHandle_.clear();
        // Before `bus_` is let go, because the subscription holds only a bare pointer to it.
        closedSubscription_.reset();
    }
    // Both sources go before the last turns of the context below, which would otherwise still run
    // ticks.
    tickSource_.reset();
    wakeSource_.reset();
    // What the bus still has queued on this context goes before the context does.
    while (g_main_context_iteration(context_.get(), FALSE)) {
    }
    // Last of all, after the callbacks of cancelled calls have run and freed what they own.
    bus_.reset();
}

}  // namespace

// Reads one number from the ScreenCast portal. It blocks the calling thread for the bus connection
// and then up to `limit` for the answer, so it does not belong on a thread that must stay
// responsive. An empty result comes with `error` set.
std::optional<std::uint32_t> screenCastProperty(const char* name, OptionalError& error,
                                                std::chrono::milliseconds limit) {
    GError* failure = nullptr;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure));
    ErrorPtr busError(failure);
    if (!bus) {
        error = makeError(ErrorCode::portalMissing);
        return std::nullopt;
    }
    failure = nullptr;
    // Desktops often start the portal only when it is first asked for: the bus may start it.
    VariantPtr reply(g_dbus_connection_call_sync(bus.get(), portalName, portalPath, "org.freedesktop.DBus.Properties",
                                                 "Get", g_variant_new("(ss)", screenCastInterface, name),
                                                 G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, int(limit.count()),
                                                 nullptr, &failure));
    ErrorPtr callError(failure);
    if (!reply) {
        // A portal that is too slow is told apart from one that isn't there; the callers' users
        // see different texts.
        error = makeError(isNoAnswer(callError.get()) ? ErrorCode::noAnswer : ErrorCode::portalMissing);
        return std::nullopt;
    }
    GVariant* value = nullptr;
    // Unpacks the variant inside the reply and gives a new reference, which `held` releases.
    g_variant_get(reply.get(), "(v)", &value);
    VariantPtr held(value);
    // Reading a number out of another type would be an error in GLib, so a property of the wrong
    // type counts as no portal.
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
        error = makeError(ErrorCode::portalMissing);
        return std::nullopt;
    }
    return g_variant_get_uint32(value);
}

// Returns a copy made under the lock: a share may replace the token on its capture thread at the
// same time.
std::optional<std::string> Grants::token() const {
    MutexLock lock(mutex_);
    return token_;
}

std::optional<Grant> Grants::last() const {
    MutexLock lock(mutex_);
    return last_;
}

// Token and grant change under one lock, so they belong to the same share. A missing token
// replaces an earlier one and is passed on too, which clears the stored setting.
void Grants::granted(std::optional<std::string> token, Grant grant) {
    {
        MutexLock lock(mutex_);
        token_ = token;
        last_ = grant;
    }
    // Called after the lock is released, so that a callback that asks this object again does not
    // block on it.
    if (persist_) persist_(std::move(token));
}

// Does nothing before the first grant. Only the size changes; the name and the token stay, and
// nothing is stored.
void Grants::resized(int width, int height) {
    MutexLock lock(mutex_);
    if (!last_) return;
    last_->width = width;
    last_->height = height;
}

namespace {

// Common end of both factories: a core for the outputs and the delegate, and a thread whose body
// is one Session.
std::shared_ptr<Stream> threadedStream(ContentFilter filter, StreamConfiguration configuration,
                                       std::weak_ptr<StreamDelegate> delegate, Target target) {
    auto core = std::make_shared<core::StreamCore>(std::move(filter), configuration, std::move(delegate));
    return core::makeThreadedStream(
        std::move(core),
        [target = std::move(target)](std::shared_ptr<core::StreamCore> core, Stream::Completion started) {
            // The Session is built inside the thread's function because its main context must be
            // made, used and released on that one thread. It takes a copy of `target`, which stays
            // with the function.
            Session(std::move(core), target).run(std::move(started));
        },
        Error{errorDomain, int(ErrorCode::failed), "A stream output needs a queue."},
        makeError(ErrorCode::failed, "the stream was started before"));
}

}  // namespace

// Shares through the portal. The node given last is a filler that openPortal() replaces with the
// granted one.
std::shared_ptr<Stream> makeStream(ContentFilter filter, StreamConfiguration configuration,
                                   std::weak_ptr<StreamDelegate> delegate, std::shared_ptr<Grants> grants, bool restore,
                                   std::string parentWindow, std::vector<Rect> monitors,
                                   std::chrono::milliseconds stepLimit) {
    return threadedStream(std::move(filter), configuration, std::move(delegate),
                          {true, std::move(grants), restore, std::move(parentWindow), std::move(monitors), stepLimit,
                           0});
}

// Streams a known PipeWire node from the session's daemon, with no dialog and no token. The step
// limit bounds portal calls alone, so it has no effect here; `grants`, if given, learns the
// picture's size.
std::shared_ptr<Stream> makeNodeStream(ContentFilter filter, StreamConfiguration configuration,
                                       std::weak_ptr<StreamDelegate> delegate, std::uint32_t node,
                                       std::shared_ptr<Grants> grants) {
    return threadedStream(std::move(filter), configuration, std::move(delegate),
                          {false, std::move(grants), false, "", {}, defaultStepLimit, node});
}

}  // namespace platform::screencapture::portal
