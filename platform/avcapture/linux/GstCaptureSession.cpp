/*
 * Runs a GStreamer pipeline that turns a camera's stream into BGRA frames for the session's
 * outputs. Starting picks a format, builds and links the elements, then blocks until the first
 * frame, a failure or the timeout. From then on GStreamer's threads drive it: the sink's callback
 * wraps and delivers each frame, and the bus handler reports a failure. Both callbacks work on the
 * shared state, whose `failed` and `waiting` flags decide whether the starting thread or the
 * handler tells of an error.
 */
#include "platform/avcapture/linux/GstCaptureSession.h"

#include "platform/avcapture/linux/CaptureFormat.h"
#include "platform/avcapture/linux/GstCaptureDevice.h"
#include "platform/avcapture/linux/GstCaptureSystemImpl.h"

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include <optional>

namespace platform::avcapture::gst {

namespace {

// Also bounds how long a stop can wait behind a start that gets no picture, as both take
// runMutex_.
constexpr GstClockTime startTimeout = 5 * GST_SECOND;

// Plays `pipeline` and waits for its first frame to reach the sink, or for a failure.
bool playAndWait(GstElement* pipeline, GstClockTime timeout) {
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) return false;
    GstPtr<GstBus> bus(gst_element_get_bus(pipeline));
    // Null means the time ran out. An end of stream before the first frame counts as a failure
    // too.
    GstMessage* message = gst_bus_timed_pop_filtered(
        bus.get(), timeout, GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_ASYNC_DONE | GST_MESSAGE_EOS));
    if (!message) return false;
    const bool ok = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ASYNC_DONE;
    gst_message_unref(message);
    return ok;
}

// A null element marks the chain as failed, but the loop goes on so that the pipeline takes
// ownership of the remaining ones and frees them with itself.
void addAndLink(GstElement* pipeline, std::initializer_list<GstElement*> chain, bool& ok) {
    GstElement* previous = nullptr;
    for (GstElement* e : chain) {
        if (!e) {
            ok = false;
            continue;
        }
        gst_bin_add(GST_BIN(pipeline), e);
        if (previous && !gst_element_link(previous, e)) ok = false;
        previous = e;
    }
}

// Frame memory mapped for reading, kept until the last sample buffer that shows it is gone.
struct MappedSample {
    GstSample* sample = nullptr;
    GstBuffer* buffer = nullptr;
    GstMapInfo map{};
    // Unmapping comes first, because the sample's reference keeps the buffer alive. `buffer` is
    // set only once the mapping has succeeded.
    ~MappedSample() {
        if (buffer) gst_buffer_unmap(buffer, &map);
        if (sample) gst_sample_unref(sample);
    }
};

// Takes over the caller's reference to `sample`. When the frame is not BGRA or cannot be mapped,
// the result has a time but no image.
SampleBufferRef sampleBufferFrom(GstSample* sample) {
    auto mapped = std::make_shared<MappedSample>();
    mapped->sample = sample;
    std::shared_ptr<media::PixelBuffer> image;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstVideoInfo info;
    if (buffer && gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) &&
        GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_BGRA && gst_buffer_map(buffer, &mapped->map, GST_MAP_READ)) {
        mapped->buffer = buffer;
        std::size_t stride = std::size_t(GST_VIDEO_INFO_PLANE_STRIDE(&info, 0));
        // The buffer's own row length overrides the one computed from the caps, since a producer
        // may pad its rows.
        if (GstVideoMeta* meta = gst_buffer_get_video_meta(buffer)) stride = std::size_t(meta->stride[0]);
        const int w = GST_VIDEO_INFO_WIDTH(&info), h = GST_VIDEO_INFO_HEIGHT(&info);
        // Keeps readers inside the mapped memory: a 1280 by 720 frame needs rows of at least 5120
        // bytes and, at that stride, 3,686,400 bytes in all.
        if (w > 0 && h > 0 && stride >= std::size_t(w) * 4 && mapped->map.size >= stride * std::size_t(h))
            image = media::PixelBuffer::wrapBorrowed(mapped, mapped->map.data, w, h, stride, media::pixelFormat32BGRA);
    }
    // The host clock's time when the frame reached the output.
    return SampleBuffer::createForCapturedImage(
        std::move(image), media::Time::make(std::int64_t(dispatch::hostTicks()), 1'000'000'000));
}

// Runs on a streaming thread. The outputs share one sample buffer, so the frame is mapped once
// however many there are.
GstFlowReturn onNewSample(GstAppSink* sink, gpointer data) {
    auto* shared = static_cast<SessionShared*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_OK;
    SampleBufferRef buffer = sampleBufferFrom(sample);
    for (const auto& output : shared->settings.outputs()) output->deliver(buffer);
    return GST_FLOW_OK;
}

// Runs on whichever thread posts the message. Messages pass to the bus only while playAndWait is
// there to pop them; later they are dropped, as they would otherwise pile up unread.
GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data) {
    auto* shared = static_cast<SessionShared*>(data);
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
        // Once running, the first error or end of stream means the device stopped; while starting,
        // startRunning itself reports it.
        const bool first = !shared->failed.exchange(true);
        if (first && !shared->waiting) shared->settings.report(CaptureSession::RuntimeError::deviceStopped);
    }
    return shared->waiting ? GST_BUS_PASS : GST_BUS_DROP;
}

}  // namespace

// Refuses a second input, and a device that is not a GstCaptureDevice, since start() needs its
// caps and its source element.
bool GstCaptureSession::canAddInput(const CaptureInputRef& input) {
    if (!input || shared_->settings.hasInput()) return false;
    auto device = std::dynamic_pointer_cast<const GstCaptureDevice>(input->device());
    return device && system_->devicePresent(*device);
}

void GstCaptureSession::startRunning() {
    // start() has released runMutex_ by the time this failure is reported.
    if (!start()) shared_->settings.report(RuntimeError::couldNotStart);
}

bool GstCaptureSession::start() {
    MutexLock run(runMutex_);
    // Starting a session that already runs changes nothing and counts as success.
    if (pipeline_ && !shared_->failed) return true;
    if (pipeline_) {
        // It failed while running (the camera went away): start afresh.
        gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
        pipeline_.reset();
    }
    const auto inputs = shared_->settings.inputs();
    if (inputs.empty()) return false;
    const CaptureInputRef input = inputs.front();
    const SessionPreset preset = shared_->settings.preset();
    auto* device = dynamic_cast<const GstCaptureDevice*>(input->device().get());
    std::optional<Format> format = device ? chooseFormat(*device, preset) : std::nullopt;
    if (!format) return false;

    GstPtr<GstElement> pipeline(gst_pipeline_new("capture"));
    GstElement* source = device->createElement();
    GstElement* deviceCaps = gst_element_factory_make("capsfilter", nullptr);
    GstElement* decode = format->jpeg ? gst_element_factory_make("jpegdec", nullptr) : nullptr;
    GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
    GstElement* scale = gst_element_factory_make("videoscale", nullptr);
    GstElement* bgra = gst_element_factory_make("capsfilter", nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    bool ok = true;
    if (deviceCaps) {
        // Pins the camera to the chosen mode; without this filter the source could negotiate
        // another size or encoding.
        CapsPtr caps(gst_caps_new_simple(format->jpeg ? "image/jpeg" : "video/x-raw", "width", G_TYPE_INT,
                                         format->width, "height", G_TYPE_INT, format->height, nullptr));
        g_object_set(deviceCaps, "caps", caps.get(), nullptr);
    }
    // sampleBufferFrom makes an image only from BGRA, so the conversion must end in that format.
    if (bgra) {
        CapsPtr caps(gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRA", "width", G_TYPE_INT,
                                         format->width, "height", G_TYPE_INT, format->height, nullptr));
        g_object_set(bgra, "caps", caps.get(), nullptr);
    }
    if (sink) {
        // Late frames are dropped here: the sink keeps only the newest one.
        g_object_set(sink, "drop", TRUE, "max-buffers", 1u, "sync", FALSE, nullptr);
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = onNewSample;
        // The pipeline never outlives the session, so the shared state outlives every callback.
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, shared_.get(), nullptr);
    }
    // The decoder is listed only for MJPEG, because a null in the chain would count as a failure.
    if (format->jpeg)
        addAndLink(pipeline.get(), {source, deviceCaps, decode, convert, scale, bgra, sink}, ok);
    else
        addAndLink(pipeline.get(), {source, deviceCaps, convert, scale, bgra, sink}, ok);
    // Cleared before the handler is installed, so that an error during this start is not wiped
    // out.
    shared_->failed = false;
    GstPtr<GstBus> bus(gst_element_get_bus(pipeline.get()));
    gst_bus_set_sync_handler(bus.get(), onBusMessage, shared_.get(), nullptr);
    // Must be set before playing: otherwise the handler would drop the message that playAndWait
    // waits for, and would report a failed start as a stopped device.
    shared_->waiting = true;
    ok = ok && playAndWait(pipeline.get(), startTimeout);
    shared_->waiting = false;
    if (!ok) {
        // GStreamer requires an element to be in the NULL state before its last reference goes.
        gst_element_set_state(pipeline.get(), GST_STATE_NULL);
        return false;
    }
    pipeline_ = std::move(pipeline);
    // It may have failed between its first frame and the end of the wait.
    if (shared_->failed) shared_->settings.report(RuntimeError::deviceStopped);
    return true;
}

void GstCaptureSession::stopRunning() {
    MutexLock run(runMutex_);
    if (!pipeline_) return;
    // Ends the streaming threads before the outputs discard their frames. In the other order, a
    // frame delivered in between would carry the new generation and still reach the delegate.
    gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    pipeline_.reset();
    for (const auto& output : outputs()) output->discardPending();
}

}  // namespace platform::avcapture::gst
