// The portal stream's PipeWire side against a real producer (isolated.sh --pipewire): a pw_stream
// that sends whole-screen buffers with a crop naming the window's place, and damage naming what
// changed, as Mutter does for a window share. No desktop sends these on demand, so this producer
// does; the reading is the backend's own.
#include "platform/dispatch/Queue.h"
#include "platform/pipewire/SignalMask.h"
#include "platform/screencapture/portal/PortalStream.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wpedantic"
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#pragma GCC diagnostic pop

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace sc = platform::screencapture;

namespace {

// One buffer is 640 × 4 = 2560 bytes a row and 1,228,800 bytes in all; the negotiated size, the
// painting loop and the full-size test all rest on these two numbers.
constexpr int bufferWidth = 640, bufferHeight = 480;
// Written as 0xRRGGBB, the form Picture::at() answers in, so a painted colour and a read one
// compare directly.
constexpr std::uint32_t red = 0xff0000, blue = 0x0000ff, green = 0x00ff00, yellow = 0xffff00;

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

// What the producer's next buffer holds: `inside` within the crop, `outside` beyond it, and which
// damage it names (none: the whole buffer).
struct Scene {
    // Without a crop the whole buffer counts as inside, and the crop metadata is sent as an empty
    // region.
    std::optional<Rect> crop;
    std::uint32_t inside = blue, outside = red;
    // No value and an empty list are opposites here: no value names the whole buffer as changed,
    // an empty list names nothing as changed.
    std::optional<std::vector<Rect>> damage;
};

// A PipeWire video source of BGRx whole-screen buffers carrying crop and damage metadata, on a
// thread loop of its own; each produce() sends one buffer of the scene given.
class Producer {
public:
    Producer() {
        // Lives until the constructor returns and so spans the start of the loop's thread, since a
        // new thread inherits the signal mask of the one that creates it.
        platform::pipewire::AllSignalsBlocked blocked;
        pw_init(nullptr, nullptr);
        loop_ = pw_thread_loop_new("test-producer", nullptr);
        pw_thread_loop_start(loop_);
        // The loop's thread is already running, so everything done to the context, core and stream
        // from here on needs the loop's lock; the handlers run with it held too.
        pw_thread_loop_lock(loop_);
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        core_ = pw_context_connect(context_, nullptr, 0);
        stream_ = pw_stream_new(core_, "test window share",
                                pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME,
                                                  "quillory-test-window-share", nullptr));
        // The listener keeps a pointer to this table instead of copying it, which is why it is a
        // member and has to stay valid until the hook is removed.
        events_.version = PW_VERSION_STREAM_EVENTS;
        // Writes state_ and streamed_ under the loop's lock, then wakes the constructor, which
        // waits for the stream to settle. streamed_ is not cleared again when the state falls
        // back.
        events_.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char*) {
            auto* self = static_cast<Producer*>(data);
            self->state_ = state;
            if (state == PW_STREAM_STATE_STREAMING) self->streamed_ = true;
            pw_thread_loop_signal(self->loop_, false);
        };
        events_.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
            static_cast<Producer*>(data)->onParamChanged(id, param);
        };
        events_.process = [](void* data) { static_cast<Producer*>(data)->onProcess(); };
        pw_stream_add_listener(stream_, &listener_, &events_, this);

        // The format is built in place in this array and params points into it, so it has to last
        // until pw_stream_connect has been called.
        std::uint8_t storage[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
        const spa_rectangle size{bufferWidth, bufferHeight};
        // A rate of 0/1 is how PipeWire says variable: buffers come when there is something to
        // send. The maximum is negotiable between 1 and 60 a second, with 15 preferred.
        const spa_fraction variable{0, 1}, fastest{60, 1}, slowest{1, 1}, usual{15, 1};
        const spa_pod* params[1] = {static_cast<const spa_pod*>(
            spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
                                       SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                                       SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
                                       SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size,
                                       SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
                                       SPA_POD_Fraction(&variable), SPA_FORMAT_VIDEO_maxFramerate,
                                       SPA_POD_CHOICE_RANGE_Fraction(&usual, &slowest, &fastest)))};
        // As the driver, the stream starts a cycle when pw_stream_trigger_process is called, so no
        // buffer leaves without produce(). Mapped buffers give onProcess plain memory to paint.
        // Without the realtime flag the process handler runs on the thread loop, where taking a
        // mutex is acceptable.
        pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                          pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
        // The wait gives up the loop's lock while it sleeps and takes it back on waking. Each
        // state change wakes it, hence the loop; the error state ends it too, so a failed
        // connection does not wait here for good.
        while (state_ != PW_STREAM_STATE_PAUSED && state_ != PW_STREAM_STATE_STREAMING &&
               state_ != PW_STREAM_STATE_ERROR)
            pw_thread_loop_wait(loop_);
        // The server assigns the id while the stream connects, so it is asked for only after the
        // wait. It is not written again, which lets node() read it without a lock.
        node_ = pw_stream_get_node_id(stream_);
        pw_thread_loop_unlock(loop_);
    }
    // The hook goes first, so that destroying the stream calls no handler of this object. Stream,
    // core and context then go in the reverse order of their making. The lock must be released
    // before pw_thread_loop_stop, which joins a thread that needs that lock to finish.
    ~Producer() {
        pw_thread_loop_lock(loop_);
        spa_hook_remove(&listener_);
        pw_stream_destroy(stream_);
        pw_core_disconnect(core_);
        pw_context_destroy(context_);
        pw_thread_loop_unlock(loop_);
        pw_thread_loop_stop(loop_);
        pw_thread_loop_destroy(loop_);
    }

    std::uint32_t node() const { return node_; }
    bool streaming() {
        pw_thread_loop_lock(loop_);
        const bool running = state_ == PW_STREAM_STATE_STREAMING;
        pw_thread_loop_unlock(loop_);
        return running;
    }
    // Whether it ever ran: a consumer that gives up unlinks it again.
    bool streamed() {
        pw_thread_loop_lock(loop_);
        const bool ran = streamed_;
        pw_thread_loop_unlock(loop_);
        return ran;
    }
    // Whether the consumer's buffers carry both metas (what the reader asked for).
    bool metasNegotiated() {
        // Both flags are set while a buffer is being filled, so this answers false until a first
        // buffer has been produced, whatever was negotiated.
        std::lock_guard lock(mutex_);
        return cropSeen_ && damageSeen_;
    }
    // Stores the scene before triggering the cycle that paints it; a second call made before that
    // cycle runs replaces the scene. The mutex is released before the loop's lock is taken,
    // because onProcess takes them the other way round, and holding both here could deadlock.
    void produce(Scene scene) {
        {
            std::lock_guard lock(mutex_);
            scene_ = std::move(scene);
        }
        pw_thread_loop_lock(loop_);
        pw_stream_trigger_process(stream_);
        pw_thread_loop_unlock(loop_);
    }

private:
    void onParamChanged(std::uint32_t id, const spa_pod* param) {
        // A null param means the format was cleared, which leaves nothing to answer. The format
        // itself needs no parsing, since the constructor offers a single size and pixel layout.
        if (id != SPA_PARAM_Format || !param) return;
        std::uint8_t storage[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
        const spa_pod* params[3];
        // Asks for four buffers but accepts two to eight, each a single block of 2560-byte rows.
        params[0] = static_cast<const spa_pod*>(
            spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
                                       SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 8),
                                       SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
                                       SPA_POD_Int(bufferWidth * 4 * bufferHeight), SPA_PARAM_BUFFERS_stride,
                                       SPA_POD_Int(bufferWidth * 4)));
        params[1] = static_cast<const spa_pod*>(
            spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                       SPA_POD_Id(SPA_META_VideoCrop), SPA_PARAM_META_size,
                                       SPA_POD_Int(sizeof(spa_meta_region))));
        // Room for one to four damaged regions, four preferred; what the consumer settles on
        // decides how many onProcess can write.
        params[2] = static_cast<const spa_pod*>(
            spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                       SPA_POD_Id(SPA_META_VideoDamage), SPA_PARAM_META_size,
                                       SPA_POD_CHOICE_RANGE_Int(sizeof(spa_meta_region) * 4, sizeof(spa_meta_region),
                                                                sizeof(spa_meta_region) * 4)));
        pw_stream_update_params(stream_, params, 3);
    }

    void onProcess() {
        pw_buffer* buffer = pw_stream_dequeue_buffer(stream_);
        // No buffer is free when the consumer still holds them all. The cycle then sends nothing,
        // and the scene stays stored for the next trigger.
        if (!buffer) return;
        auto* spa = buffer->buffer;
        auto& d = spa->datas[0];
        if (!d.data) {
            // A dequeued buffer has to be queued again even when it can't be painted, or the pool
            // would be one short from then on.
            pw_stream_queue_buffer(stream_, buffer);
            return;
        }
        std::lock_guard lock(mutex_);
        const auto crop = scene_.crop.value_or(Rect{0, 0, bufferWidth, bufferHeight});
        auto* pixels = static_cast<std::uint8_t*>(d.data);
        for (int y = 0; y < bufferHeight; ++y) {
            for (int x = 0; x < bufferWidth; ++x) {
                // The right and bottom edges are exclusive: a crop of 100, 50, 200 × 100 covers x
                // 100 to 299 and y 50 to 149.
                const bool in = x >= crop.x && x < crop.x + crop.width && y >= crop.y && y < crop.y + crop.height;
                const std::uint32_t colour = in ? scene_.inside : scene_.outside;
                auto* p = pixels + std::size_t(y) * bufferWidth * 4 + std::size_t(x) * 4;
                // BGRx in memory order, blue first: red, 0xff0000, becomes the bytes 00 00 ff ff.
                p[0] = colour & 0xff, p[1] = (colour >> 8) & 0xff, p[2] = (colour >> 16) & 0xff, p[3] = 0xff;
            }
        }
        d.chunk->offset = 0;
        d.chunk->stride = bufferWidth * 4;
        d.chunk->size = bufferWidth * 4 * bufferHeight;
        if (auto* region = static_cast<spa_meta_region*>(
                spa_buffer_find_meta_data(spa, SPA_META_VideoCrop, sizeof(spa_meta_region)))) {
            cropSeen_ = true;
            // A region without width or height is not a valid one in PipeWire's terms, so it says
            // that there is no crop. It must be written all the same, as a reused buffer may still
            // carry the last scene's crop.
            region->region = scene_.crop
                                 ? SPA_REGION(crop.x, crop.y, std::uint32_t(crop.width), std::uint32_t(crop.height))
                                 : SPA_REGION(0, 0, 0, 0);
        }
        if (auto* meta = spa_buffer_find_meta(spa, SPA_META_VideoDamage)) {
            damageSeen_ = true;
            const auto damage = scene_.damage.value_or(std::vector<Rect>{{0, 0, bufferWidth, bufferHeight}});
            std::size_t n = 0;
            spa_meta_region* region;
            // Writes the damage and then one empty region to end the list, as a reused buffer may
            // hold older entries behind it. With one rectangle, the first pass writes it, the
            // second writes the empty region and leaves. An empty list ends at the first region.
            // Rectangles beyond the negotiated room are dropped.
            spa_meta_for_each(region, meta) {
                region->region = n < damage.size()
                                     ? SPA_REGION(damage[n].x, damage[n].y, std::uint32_t(damage[n].width),
                                                  std::uint32_t(damage[n].height))
                                     : SPA_REGION(0, 0, 0, 0);
                if (n++ >= damage.size()) break;
            }
        }
        pw_stream_queue_buffer(stream_, buffer);
    }

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    pw_stream_events events_{};
    // state_ and streamed_ are guarded by the loop's lock, not by mutex_.
    pw_stream_state state_ = PW_STREAM_STATE_UNCONNECTED;
    bool streamed_ = false;
    std::uint32_t node_ = 0;
    // Guards scene_ and the two flags below, which the test's thread and the loop's thread share.
    std::mutex mutex_;
    Scene scene_;
    bool cropSeen_ = false, damageSeen_ = false;
};

// What the stream delivers: each picture's status and a copy of its pixels.
struct Picture {
    // Stays complete when a sample carries no status of its own.
    sc::FrameStatus status = sc::FrameStatus::complete;
    int width = 0, height = 0;
    std::vector<std::uint8_t> pixels;
    // Rows are packed without padding, so a pixel is at (y × width + x) × 4. The coordinates
    // aren't checked and have to lie within the picture.
    std::uint32_t at(int x, int y) const {
        const auto* p = pixels.data() + (std::size_t(y) * width + x) * 4;
        return std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
    }
};

class Receiver : public sc::StreamOutput {
public:
    void didOutputSampleBuffer(const sc::SampleBuffer& sample, sc::OutputType) override {
        const auto& image = sample.imageBuffer();
        if (!image || !image->lockBaseAddress(platform::media::PixelBuffer::LockFlags::readOnly)) return;
        Picture picture;
        const auto* attachments = sample.sampleAttachments();
        if (attachments && !attachments->empty() && attachments->front().status)
            picture.status = *attachments->front().status;
        picture.width = image->width();
        picture.height = image->height();
        for (int y = 0; y < picture.height; ++y) {
            // Copied row by row because the image's rows may be longer than width × 4 bytes. The
            // copy is made while the image is locked, so the picture stays valid after the sample
            // is gone.
            const auto* row = image->baseAddress() + std::size_t(y) * image->bytesPerRow();
            picture.pixels.insert(picture.pixels.end(), row, row + std::size_t(picture.width) * 4);
        }
        image->unlockBaseAddress(platform::media::PixelBuffer::LockFlags::readOnly);
        std::lock_guard lock(mutex_);
        pictures_.push_back(std::move(picture));
    }
    std::size_t complete() {
        std::lock_guard lock(mutex_);
        return std::count_if(pictures_.begin(), pictures_.end(),
                             [](const Picture& p) { return p.status == sc::FrameStatus::complete; });
    }
    // The newest complete picture once there are `count`, waiting a while for it.
    std::optional<Picture> completePicture(std::size_t count) {
        // Counts from the oldest: 1 answers the first complete picture and 2 the second, even if
        // more have arrived since. Nothing is removed from pictures_, so a number keeps naming the
        // same picture. After ten seconds it answers nothing.
        for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
            {
                std::lock_guard lock(mutex_);
                std::size_t n = 0;
                for (const auto& p : pictures_)
                    if (p.status == sc::FrameStatus::complete && ++n == count) return p;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

private:
    std::mutex mutex_;
    std::vector<Picture> pictures_;
};

bool near(std::uint32_t a, std::uint32_t b) {
    // Each channel may differ by up to 24, so 0x1000f0 still passes for blue (16, 0 and 15 apart),
    // while two of the test's colours differ by 255 in at least one channel.
    for (int shift : {0, 8, 16})
        if (std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > 24) return false;
    return true;
}

bool anywhere(const Picture& picture, std::uint32_t colour) {
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x)
            if (near(picture.at(x, y), colour)) return true;
    return false;
}

// A stream of the producer's node, read at `width` × `height`, 15 a second.
struct Reading {
    Producer producer;
    std::shared_ptr<Receiver> receiver = std::make_shared<Receiver>();
    std::shared_ptr<platform::dispatch::Queue> queue =
        platform::dispatch::makeSerialQueue("test.output", platform::dispatch::Priority::utility);
    std::shared_ptr<sc::Stream> stream;
    // What the picker would show beside the grant.
    std::shared_ptr<sc::portal::Grants> grants = std::make_shared<sc::portal::Grants>(std::nullopt, nullptr);
    std::optional<platform::OptionalError> started;
    std::mutex mutex;

    Reading(int width, int height, Scene first) {
        sc::StreamConfiguration configuration;
        configuration.width = width;
        configuration.height = height;
        configuration.minimumFrameInterval = {1, 15};
        // The grant starts at the buffer's 640 × 480, so a window's size found in it later has to
        // come from the stream, which is handed the same grants.
        grants->granted(std::nullopt, {bufferWidth, bufferHeight, "Window"});
        stream = sc::portal::makeNodeStream({}, configuration, {}, producer.node(), grants);
        EXPECT_FALSE(stream->addStreamOutput(receiver, sc::OutputType::screen, queue));
        stream->startCapture([this](platform::OptionalError error) {
            std::lock_guard lock(mutex);
            started = std::move(error);
        });
        // The stream counts as started at its first picture: keep producing until then.
        for (auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;) {
            // Scenes go out only while the consumer is linked and running. The pause of 70 ms is
            // just over a frame at 15 a second (66.7 ms), and it is slept before the mutex is
            // taken, so the start callback is not held up.
            if (producer.streaming()) producer.produce(first);
            std::this_thread::sleep_for(70ms);
            std::lock_guard lock(mutex);
            if (started) break;
        }
    }
    ~Reading() {
        std::atomic<bool> stopped{false};
        stream->stopCapture([&](platform::OptionalError) { stopped = true; });
        for (int i = 0; i < 500 && !stopped; ++i) std::this_thread::sleep_for(10ms);
        // Dropped by hand because started and mutex, which the start callback uses, are declared
        // after the stream and would otherwise be destroyed before it.
        stream.reset();
    }
    platform::OptionalError startResult() {
        std::lock_guard lock(mutex);
        // The outer optional tells whether the callback came, the inner one whether it brought an
        // error. A start that never answered becomes an error here, so the test fails with a text.
        return started.value_or(platform::Error{"test", 0, "the stream did not start"});
    }
    // How many complete pictures there are once what was sent has arrived.
    std::size_t settled() {
        // Half a second is about seven frames at 15 a second.
        std::this_thread::sleep_for(500ms);
        return receiver->complete();
    }
    // Sends `scene` until a complete picture shows `shown`, and answers that picture. (A buffer
    // reaches the reader only as the producer's next cycle runs: the first may still show the last.)
    std::optional<Picture> show(const Scene& scene, const std::function<bool(const Picture&)>& shown) {
        for (int attempt = 0; attempt < 40; ++attempt) {
            // Counted before the scene is sent, so older pictures can't satisfy `shown`. With
            // three there already, the fourth and each later one is examined. Forty attempts of
            // 100 ms make this give up after roughly four seconds.
            const auto count = receiver->complete();
            producer.produce(scene);
            std::this_thread::sleep_for(100ms);
            for (auto n = count + 1; n <= receiver->complete(); ++n) {
                auto picture = receiver->completePicture(n);
                if (picture && shown(*picture)) return picture;
            }
        }
        return std::nullopt;
    }
};

}  // namespace

TEST(PortalPipeWire, AWindowInsideAWholeScreenBufferIsCutToItsCropAndFollowsItsResize) {
    Reading reading(320, 240, {Rect{100, 50, 200, 100}, blue, red, std::nullopt});
    ASSERT_FALSE(reading.startResult()) << reading.startResult()->localizedDescription;
    EXPECT_TRUE(reading.producer.metasNegotiated());
    // 200 × 100 fitted into 320 × 240: 320 × 160, black bars above and below.
    auto picture = reading.receiver->completePicture(1);
    ASSERT_TRUE(picture);
    EXPECT_TRUE(near(picture->at(160, 120), blue));
    // The scale is 1.6, so the bars take (240 − 160) / 2 = 40 rows each and the window fills y 40
    // to 199. This point and the next lie just inside opposite corners.
    EXPECT_TRUE(near(picture->at(5, 45), blue));
    EXPECT_TRUE(near(picture->at(315, 195), blue));
    EXPECT_TRUE(near(picture->at(160, 20), 0x000000));
    EXPECT_TRUE(near(picture->at(160, 220), 0x000000));
    // Red was painted only outside the crop, so a single red pixel would mean that the cut reached
    // beyond it.
    EXPECT_FALSE(anywhere(*picture, red));
    // The grant is listed with the window's size, not the buffer's.
    EXPECT_EQ(reading.grants->last(), (sc::portal::Grant{200, 100, "Window"}));

    // The window grows to 300 × 300 and moves: 240 × 240 in the middle, black bars on both sides.
    const Scene resized{Rect{300, 100, 300, 300}, green, red, std::nullopt};
    auto after = reading.show(resized, [](const Picture& p) { return near(p.at(160, 120), green); });
    ASSERT_TRUE(after);
    EXPECT_TRUE(near(after->at(160, 120), green));
    // Here the scale is 0.8 and the bars take (320 − 240) / 2 = 40 columns each, so the window
    // fills x 40 to 279.
    EXPECT_TRUE(near(after->at(45, 5), green));
    EXPECT_TRUE(near(after->at(20, 120), 0x000000));
    EXPECT_TRUE(near(after->at(300, 120), 0x000000));
    EXPECT_FALSE(anywhere(*after, red));
    EXPECT_EQ(reading.grants->last(), (sc::portal::Grant{300, 300, "Window"}));
}

TEST(PortalPipeWire, OnlyWhatTheDamageNamesIsReadAgainAndAnUndamagedBufferMakesNoPicture) {
    // Read at the buffer's own size, so that the pictures are its pixels.
    Reading reading(bufferWidth, bufferHeight, {std::nullopt, blue, blue, std::nullopt});
    ASSERT_FALSE(reading.startResult()) << reading.startResult()->localizedDescription;
    ASSERT_TRUE(reading.producer.metasNegotiated());
    auto first = reading.receiver->completePicture(1);
    ASSERT_TRUE(first);
    EXPECT_TRUE(near(first->at(600, 400), blue));

    // All green, but only the top left quarter said to have changed: the rest is not read again.
    auto quarter = reading.show({std::nullopt, green, green, std::vector<Rect>{{0, 0, 320, 240}}},
                                [](const Picture& p) { return near(p.at(100, 100), green); });
    ASSERT_TRUE(quarter);
    EXPECT_TRUE(near(quarter->at(100, 100), green));
    // The last pixel of the damaged quarter, which ends before x 320 and y 240. The point at x 330
    // below lies just beyond it and keeps the first scene's blue, though the buffer is green
    // there.
    EXPECT_TRUE(near(quarter->at(319, 239), green));
    EXPECT_TRUE(near(quarter->at(600, 400), blue));
    EXPECT_TRUE(near(quarter->at(330, 100), blue));

    // Buffers that name no change make no picture, however many come.
    reading.producer.produce({std::nullopt, yellow, yellow, std::vector<Rect>{}});
    // The baseline is taken after a quiet spell, so that a green buffer still on its way is not
    // counted as a picture made by an undamaged one.
    const auto settled = reading.settled();
    for (int i = 0; i < 10; ++i) {
        reading.producer.produce({std::nullopt, yellow, yellow, std::vector<Rect>{}});
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(reading.receiver->complete(), settled);
    // A change named again is read again.
    auto whole = reading.show({std::nullopt, yellow, yellow, std::nullopt},
                              [](const Picture& p) { return near(p.at(600, 400), yellow); });
    // The point waited for, 600, 400, was still blue after the quarter's damage, so yellow there
    // shows that the whole buffer was read again.
    ASSERT_TRUE(whole);
    EXPECT_TRUE(near(whole->at(100, 100), yellow));
}

TEST(PortalPipeWire, AStreamThatRunsButSendsNoPictureIsNoShare) {
    Producer producer;  // linked and running, but it never produces
    sc::StreamConfiguration configuration;
    configuration.minimumFrameInterval = {1, 15};
    auto stream = sc::portal::makeNodeStream({}, configuration, {}, producer.node());
    std::promise<platform::OptionalError> started;
    stream->startCapture([&](platform::OptionalError error) { started.set_value(std::move(error)); });
    auto future = started.get_future();
    // The stream has to give up by itself within this time; the limit turns a start that never
    // answers into a failure instead of a hang.
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    const auto error = future.get();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription, "The desktop granted the screen sharing, but its pictures never came.");
    // Shows that the link did run, so the error above is about absent pictures and not about a
    // connection that failed.
    EXPECT_TRUE(producer.streamed());
}
