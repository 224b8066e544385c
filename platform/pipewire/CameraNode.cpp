/*
 * Keeps one video source on PipeWire and fills its buffers with pictures from file descriptors. On
 * the thread loop, attempt() connects a core and a stream; a core error or lost stream signals
 * resetEvent, whose handler tears both down and has the DaemonWatch schedule another attempt.
 * send() either copies the picture on the caller's thread under the thread-loop lock, or parks it
 * in a one-frame slot and triggers a cycle whose process callback copies it on the data thread.
 * Both ways end in deliver(), where deliverMutex guards the copier, the sequence number and the
 * record of buffer contents.
 */
#include "platform/pipewire/CameraNode.h"

#include "platform/base/Mutex.h"
#include "platform/pipewire/DaemonWatch.h"
#include "platform/pipewire/FrameCopier.h"
#include "platform/pipewire/SignalMask.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wpedantic"
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#pragma GCC diagnostic pop

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace platform::pipewire {

namespace {

// The daemon binds its socket a moment before it listens; connect just after it appears.
constexpr std::chrono::nanoseconds socketSettle = std::chrono::milliseconds(20);

struct ThreadLoopDeleter {
    void operator()(pw_thread_loop* loop) const { pw_thread_loop_destroy(loop); }
};
struct ContextDeleter {
    void operator()(pw_context* context) const { pw_context_destroy(context); }
};
struct CoreDeleter {
    void operator()(pw_core* core) const { pw_core_disconnect(core); }
};
struct StreamDeleter {
    void operator()(pw_stream* stream) const { pw_stream_destroy(stream); }
};

// The pod is written into the builder's storage, so the returned pointer lasts only as long as
// that does. Size and rate are fixed values, not ranges, which leaves a consumer nothing else to
// negotiate.
const spa_pod* buildFormat(spa_pod_builder* builder, spa_video_format format, const CameraNode::Format& offered) {
    spa_rectangle size = SPA_RECTANGLE(offered.width, offered.height);
    spa_fraction rate = SPA_FRACTION(offered.framesPerSecond, 1);
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(builder,
        SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat,
        SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
        SPA_FORMAT_VIDEO_format, SPA_POD_Id(format),
        SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)));
}

// How a pixel format goes out on PipeWire: 'BGRA' also as BGRx, for consumers that ignore alpha.
std::vector<spa_video_format> spaFormats(std::uint32_t pixelFormat) {
    // Both layouts keep blue, green and red in the same bytes of each four, so one copy serves
    // whichever the consumer picks.
    if (pixelFormat == media::pixelFormat32BGRA) return {SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_BGRx};
    return {};
}

// Does nothing itself: teardown() invokes it on the data loop and waits for it, which proves that
// whatever was queued there earlier has run.
int noop(spa_loop*, bool, std::uint32_t, const void*, std::size_t, void*) { return 0; }

}  // namespace

// Callers of send(), the node's thread and PipeWire's data thread meet here. Where both are held,
// the thread-loop lock is taken before deliverMutex; the data thread takes deliverMutex without
// it, so neither waits for the other in a circle.
struct CameraNode::Impl {
    explicit Impl(Format format);
    ~Impl();

    void start();
    SendResult send(const Frame& frame);
    // With the thread-loop lock held, or in the stream's process callback (then `trigger` is false:
    // the cycle under way carries the buffer out).
    SendResult deliver(const Frame& frame, bool trigger);

    // Everything below runs on the node's thread.
    void assertOnThread() const;
    void attempt();
    void teardown();
    void setState(State next);
    // In the stream's process callback, on PipeWire's data thread.
    void deliverPending();
    void onStreamState(pw_stream_state state);
    void onParamChanged(std::uint32_t id, const spa_pod* param);

    std::unique_ptr<pw_thread_loop, ThreadLoopDeleter> threadLoop;
    pw_loop* loop = nullptr;
    std::unique_ptr<pw_context, ContextDeleter> context;
    std::unique_ptr<pw_core, CoreDeleter> core;
    spa_hook coreListener{};
    std::unique_ptr<pw_stream, StreamDeleter> stream;
    spa_hook streamListener{};
    pw_core_events coreEvents{};
    pw_stream_events streamEvents{};

    const Format format;
    std::optional<DaemonWatch> daemon;
    // Lets callbacks of the core and the stream ask for a teardown in a later turn of the loop, as
    // destroying either inside its own callback would pull it from under its caller.
    spa_source* resetEvent = nullptr;
    Mutex pendingMutex;
    std::optional<Frame> pending GUARDED_BY(pendingMutex);  // a frame for the data thread to deliver

    std::atomic<State> state{State::waiting};
    std::function<void(State)> onState;
    // The buffers are filled on the data thread and let go on the node's thread.
    Mutex deliverMutex;
    // Runs on across reconnections, since teardown() leaves it alone.
    std::uint64_t sequence GUARDED_BY(deliverMutex) = 0;
    FrameCopier copier GUARDED_BY(deliverMutex);
    // Which unchanging picture each PipeWire buffer still holds, if any.
    struct Contents {
        dev_t device = 0;
        ino_t inode = 0;
        std::uint64_t offset = 0;
        std::uint32_t bytesPerRow = 0;
        bool operator==(const Contents&) const = default;
    };
    std::map<pw_buffer*, Contents> unchangingContents GUARDED_BY(deliverMutex);
    bool started = false;
};

// Sets up the loop's sources without starting its thread. If the loop cannot be made, threadLoop
// stays null, start() does nothing and send() keeps answering noConsumer.
CameraNode::Impl::Impl(Format offered) : format(offered), copier(offered) {
    AllSignalsBlocked blocked;
    pw_init(nullptr, nullptr);
    // The extension writes no log: libpipewire stays quiet unless someone asks it to speak.
    if (!std::getenv("PIPEWIRE_DEBUG")) pw_log_set_level(SPA_LOG_LEVEL_NONE);

    threadLoop.reset(pw_thread_loop_new("quillory.camera.pipewire", nullptr));
    if (!threadLoop) return;
    loop = pw_thread_loop_get_loop(threadLoop.get());
    context.reset(pw_context_new(loop, nullptr, 0));

    coreEvents.version = PW_VERSION_CORE_EVENTS;
    coreEvents.error = [](void* data, std::uint32_t id, int, int, const char*) {
        auto* self = static_cast<Impl*>(data);
        // The connection itself failed (the daemon went away): start over, outside this callback.
        if (id == PW_ID_CORE) pw_loop_signal_event(self->loop, self->resetEvent);
    };
    streamEvents.version = PW_VERSION_STREAM_EVENTS;
    streamEvents.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char*) {
        static_cast<Impl*>(data)->onStreamState(state);
    };
    streamEvents.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
        static_cast<Impl*>(data)->onParamChanged(id, param);
    };
    // A frame handed over with a keep-alive is copied in the cycle its send() triggered, on the
    // data thread: one hand-over per frame, not one to the node's thread and another from it.
    streamEvents.process = [](void* data) { static_cast<Impl*>(data)->deliverPending(); };
    // A later buffer may get the same address. An entry left behind would make deliver() skip the
    // copy and send memory that never held the picture.
    streamEvents.remove_buffer = [](void* data, pw_buffer* buffer) {
        auto* self = static_cast<Impl*>(data);
        MutexLock lock(self->deliverMutex);
        self->unchangingContents.erase(buffer);
    };

    // The second callback runs when the socket's name turns up. With a core in place it is
    // ignored; otherwise the wait, which may have grown to 5 s, is replaced by 20 ms.
    daemon.emplace(loop, [this] { attempt(); }, [this] {
        assertOnThread();
        if (core) return;
        daemon->resetBackoff();
        daemon->attemptIn(socketSettle);
    });
    // Teardown comes first because attempt() returns at once while a core is still set.
    resetEvent = pw_loop_add_event(loop, [](void* data, std::uint64_t) {
        auto* self = static_cast<Impl*>(data);
        self->teardown();
        self->daemon->attemptLater();
    }, this);
}

CameraNode::Impl::~Impl() {
    if (!threadLoop) return;
    // Once the node's thread has ended, this thread is the only one left to tear down.
    if (started) pw_thread_loop_stop(threadLoop.get());
    // Turns assertOnThread() off, since teardown() now runs on the destroying thread; a last
    // change to waiting is reported from there too.
    started = false;
    teardown();
    // The watch and the reset event own sources in the loop, so they go before the loop does.
    daemon.reset();
    if (resetEvent) pw_loop_destroy_source(loop, resetEvent);
    context.reset();
}

void CameraNode::Impl::start() {
    // A format the node cannot carry is never published.
    if (started || !threadLoop || !context || !carries(format.pixelFormat)) return;
    started = true;
    AllSignalsBlocked blocked;
    pw_thread_loop_start(threadLoop.get());
    // The loop is already running, so its timer may be touched only under the lock.
    pw_thread_loop_lock(threadLoop.get());
    daemon->attemptIn({});
    pw_thread_loop_unlock(threadLoop.get());
}

void CameraNode::Impl::assertOnThread() const {
    if (started && !pw_thread_loop_in_thread(threadLoop.get())) {
        std::fprintf(stderr, "CameraNode: called off its thread\n");
        std::abort();
    }
}

void CameraNode::Impl::attempt() {
    assertOnThread();
    if (core) return;
    // Watching before connecting leaves no gap: a socket that appears just after a failed connect
    // still raises an event.
    daemon->watchSocket();
    core.reset(pw_context_connect(context.get(), nullptr, 0));
    if (!core) return daemon->attemptLater();
    pw_core_add_listener(core.get(), &coreListener, &coreEvents, this);

    pw_properties* properties = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Video",
        PW_KEY_MEDIA_CATEGORY, "Capture",
        PW_KEY_MEDIA_ROLE, "Camera",
        PW_KEY_MEDIA_CLASS, "Video/Source",
        PW_KEY_NODE_NAME, nodeName,
        PW_KEY_NODE_DESCRIPTION, nodeDescription,
        PW_KEY_NODE_NICK, nodeDescription,
        nullptr);
    // The stream takes ownership of the properties, so they are not freed here.
    stream.reset(pw_stream_new(core.get(), nodeDescription, properties));
    if (!stream) {
        // The core is connected by now, so the retry has to pass through teardown() rather than go
        // straight to attemptLater().
        pw_loop_signal_event(loop, resetEvent);
        return;
    }
    pw_stream_add_listener(stream.get(), &streamListener, &streamEvents, this);

    std::uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    std::vector<const spa_pod*> formats;
    for (spa_video_format offered : spaFormats(format.pixelFormat))
        formats.push_back(buildFormat(&builder, offered, format));
    // DRIVER lets this node start cycles with pw_stream_trigger_process(), MAP_BUFFERS gives
    // deliver() a mapped address to write to, and RT_PROCESS puts the process callback on the data
    // thread.
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
    if (pw_stream_connect(stream.get(), PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, formats.data(),
                          std::uint32_t(formats.size())) < 0)
        pw_loop_signal_event(loop, resetEvent);
}

void CameraNode::Impl::teardown() {
    assertOnThread();
    if (stream) {
        // A trigger may still sit in the data loop's queue: let it run while the stream exists.
        if (pw_data_loop* data = pw_context_get_data_loop(context.get()))
            pw_loop_invoke(pw_data_loop_get_loop(data), noop, 0, nullptr, 0, true, nullptr);
        // Unhooked first, so that a state change caused by the destruction cannot reach
        // onStreamState() and signal yet another reset.
        spa_hook_remove(&streamListener);
        stream.reset();
    }
    if (core) {
        spa_hook_remove(&coreListener);
        core.reset();
    }
    {
        MutexLock lock(deliverMutex);
        copier.clear();
        // With the listener gone, remove_buffer no longer reports the buffers freed above, so
        // their entries are dropped here before a new stream can reuse the addresses.
        unchangingContents.clear();
    }
    setState(State::waiting);
}

void CameraNode::Impl::setState(State next) {
    // exchange() yields the previous state, so entering the same state twice calls the handler
    // once.
    if (state.exchange(next) != next && onState) onState(next);
}

void CameraNode::Impl::onStreamState(pw_stream_state streamState) {
    assertOnThread();
    switch (streamState) {
    case PW_STREAM_STATE_STREAMING:
        setState(State::streaming);
        break;
    case PW_STREAM_STATE_PAUSED:
        // A paused stream has been accepted by the daemon, so the next failure starts again from
        // the shortest delay. The state also comes back here when the last consumer leaves.
        daemon->resetBackoff();
        {
            MutexLock lock(deliverMutex);
            copier.clear();
        }
        setState(State::published);
        break;
    case PW_STREAM_STATE_ERROR:
    case PW_STREAM_STATE_UNCONNECTED:
        // The node was taken away (or never made it): start over on a fresh connection.
        pw_loop_signal_event(loop, resetEvent);
        break;
    case PW_STREAM_STATE_CONNECTING:
        break;
    }
}

void CameraNode::Impl::onParamChanged(std::uint32_t id, const spa_pod* param) {
    assertOnThread();
    // A null format means the old one was withdrawn, which needs no buffers.
    if (id != SPA_PARAM_Format || !param) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    // From the format, not the copier: the data thread may be copying a frame.
    const std::uint32_t stride = format.width * 4;
    // At 1280 × 720 the stride is 5120 bytes and a frame takes 3,686,400.
    const std::size_t frameBytes = std::size_t(stride) * format.height;
    std::uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    // Asks for four buffers, accepting two to eight, each a single MemFd block that holds a whole
    // frame, plus the header in which deliver() writes time and sequence.
    const spa_pod* params[] = {
        static_cast<const spa_pod*>(spa_pod_builder_add_object(&builder,
            SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
            SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 8),
            SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
            SPA_PARAM_BUFFERS_size, SPA_POD_Int(int(frameBytes)),
            SPA_PARAM_BUFFERS_stride, SPA_POD_Int(int(stride)),
            SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd))),
        static_cast<const spa_pod*>(spa_pod_builder_add_object(&builder,
            SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
            SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(int(sizeof(spa_meta_header))))),
    };
    pw_stream_update_params(stream.get(), params, 2);
}

CameraNode::SendResult CameraNode::Impl::send(const Frame& frame) {
    if (state.load() != State::streaming) return SendResult::noConsumer;
    // A width of 1280 needs rows of at least 5120 bytes; longer, padded rows pass. Whether the
    // file really holds the picture is left to deliver().
    if (frame.width != format.width || frame.height != format.height || frame.bytesPerRow < format.width * 4 ||
        frame.fd < 0)
        return SendResult::unsupported;
    if (frame.keepAlive) {
        // Only the latest waiting frame matters: an older one still waiting is dropped.
        {
            MutexLock lock(pendingMutex);
            // Stored before the trigger, so the cycle finds it. If two frames arrive before the
            // first cycle, that cycle takes the second frame and the next finds the slot empty.
            pending = frame;
        }
        pw_thread_loop_lock(threadLoop.get());
        // Checked again under the lock, as the node's thread may have torn the stream down since
        // the first test.
        if (stream && state.load() == State::streaming) pw_stream_trigger_process(stream.get());
        pw_thread_loop_unlock(threadLoop.get());
        // The outcome of the later copy is not reported: deliverPending() drops the result, be it
        // busy or unsupported.
        return SendResult::queued;
    }
    pw_thread_loop_lock(threadLoop.get());
    const SendResult result = deliver(frame, true);
    pw_thread_loop_unlock(threadLoop.get());
    return result;
}

void CameraNode::Impl::deliverPending() {
    std::optional<Frame> frame;
    {
        MutexLock lock(pendingMutex);
        // Emptying the slot under a short lock lets send() park the next frame during the copy.
        // The local frame's hold on keepAlive ends on return.
        frame.swap(pending);
    }
    if (frame) deliver(*frame, false);
}

CameraNode::SendResult CameraNode::Impl::deliver(const Frame& frame, bool trigger) {
    MutexLock lock(deliverMutex);
    struct stat info {};
    // Tested before a buffer is dequeued, so an unreadable file costs the stream none. It also
    // fills in the device and inode used below.
    if (!copier.fileHolds(frame, info)) return SendResult::unsupported;
    SendResult result = SendResult::noConsumer;
    pw_buffer* buffer = stream && state.load() == State::streaming ? pw_stream_dequeue_buffer(stream.get()) : nullptr;
    if (buffer) {
        spa_data& data = buffer->buffer->datas[0];
        auto* destination = static_cast<std::uint8_t*>(data.data);
        bool copied = false;
        const Contents contents{info.st_dev, info.st_ino, frame.offset, frame.bytesPerRow};
        const auto held = unchangingContents.find(buffer);
        if (frame.unchanging && held != unchangingContents.end() && held->second == contents) {
            copied = true;
        } else if (destination && data.maxsize >= copier.frameBytes()) {
            // Forgotten before the copy, because a failed one may leave the buffer partly
            // overwritten. Only a successful copy of an unchanging picture is recorded again.
            unchangingContents.erase(buffer);
            copied = copier.copy(frame, info, destination);
        }
        if (copied && frame.unchanging) unchangingContents[buffer] = contents;
        if (copied) {
            data.chunk->offset = 0;
            data.chunk->size = std::uint32_t(copier.frameBytes());
            data.chunk->stride = std::int32_t(copier.stride());
            data.chunk->flags = SPA_CHUNK_FLAG_NONE;
            result = SendResult::delivered;
        } else {
            // A dequeued buffer must be queued back even after a failed copy, or the stream would
            // have one fewer to use; it goes out empty and marked corrupted.
            data.chunk->size = 0;
            data.chunk->flags = SPA_CHUNK_FLAG_CORRUPTED;
            result = SendResult::unsupported;
        }
        // The header is absent if it was not negotiated; the sequence number then stays put.
        if (auto* header = static_cast<spa_meta_header*>(
                spa_buffer_find_meta_data(buffer->buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
            header->flags = result == SendResult::delivered ? 0 : SPA_META_HEADER_FLAG_CORRUPTED;
            header->offset = 0;
            header->pts = std::int64_t(frame.presentationNanos);
            header->dts_offset = 0;
            header->seq = sequence++;
        }
        pw_stream_queue_buffer(stream.get(), buffer);
        if (trigger) pw_stream_trigger_process(stream.get());
    } else if (stream && state.load() == State::streaming) {
        // Streaming but without a free buffer. In any other state the result stays noConsumer.
        result = SendResult::busy;
    }
    return result;
}

bool CameraNode::carries(std::uint32_t pixelFormat) { return !spaFormats(pixelFormat).empty(); }

CameraNode::CameraNode(Format format) : impl_(std::make_unique<Impl>(format)) {}

// Defined here, where Impl is complete, as unique_ptr needs for deleting it.
CameraNode::~CameraNode() = default;

void CameraNode::setOnState(std::function<void(State)> onState) { impl_->onState = std::move(onState); }

void CameraNode::start() { impl_->start(); }

CameraNode::SendResult CameraNode::send(const Frame& frame) { return impl_->send(frame); }

CameraNode::State CameraNode::state() const { return impl_->state.load(); }

CameraNode::Format CameraNode::format() const { return impl_->format; }

}  // namespace platform::pipewire
