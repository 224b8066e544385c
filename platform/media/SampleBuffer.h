#pragma once

#include "platform/media/FormatDescription.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/Time.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace platform::media {

// How a captured frame stands against the one before it.
enum class FrameStatus : std::int64_t { complete = 0, idle = 1, blank = 2, suspended = 3, started = 4, stopped = 5 };

// Per-frame information that comes with a sample.
struct Attachments {
    std::optional<FrameStatus> status;  // none: the capture said nothing about the frame
    bool operator==(const Attachments&) const = default;
};

// One video frame: an image buffer, its format description and its timing. Immutable; the pixels
// are shared, never copied.
class SampleBuffer {
public:
    enum class Status { success, invalidArgument };

    // None (and invalidArgument) without an image buffer or format, or when the format does not
    // describe the image buffer.
    static std::shared_ptr<SampleBuffer> createForImageBuffer(std::shared_ptr<PixelBuffer> imageBuffer, bool dataReady,
                                                              std::shared_ptr<const VideoFormatDescription> format,
                                                              const SampleTimingInfo& timing,
                                                              Status* status = nullptr);
    static std::shared_ptr<SampleBuffer> createReadyWithImageBuffer(std::shared_ptr<PixelBuffer> imageBuffer,
                                                                    std::shared_ptr<const VideoFormatDescription> format,
                                                                    const SampleTimingInfo& timing,
                                                                    Status* status = nullptr) {
        return createForImageBuffer(std::move(imageBuffer), true, std::move(format), timing, status);
    }

    // A ready sample of what a capture delivered at `presentation`: its image buffer (none when the
    // capture had no picture) described by its own format, and with a status, a list of one
    // attachment that holds it.
    static std::shared_ptr<SampleBuffer> createForCapturedImage(std::shared_ptr<PixelBuffer> imageBuffer,
                                                                Time presentation,
                                                                std::optional<FrameStatus> status = std::nullopt);

    const std::shared_ptr<PixelBuffer>& imageBuffer() const { return imageBuffer_; }
    const std::shared_ptr<const VideoFormatDescription>& formatDescription() const { return format_; }
    const SampleTimingInfo& timing() const { return timing_; }
    Time presentationTimeStamp() const { return timing_.presentationTimeStamp; }
    Time duration() const { return timing_.duration; }
    Time decodeTimeStamp() const { return timing_.decodeTimeStamp; }
    bool isDataReady() const { return dataReady_; }
    // False once invalidated: a sample its producer took back.
    bool isValid() const { return valid_; }
    // Null when the sample has no attachment list; a capture's frame information is the first.
    const std::vector<Attachments>* sampleAttachments() const { return attachments_.get(); }

    SampleBuffer(std::shared_ptr<PixelBuffer> imageBuffer, bool dataReady,
                 std::shared_ptr<const VideoFormatDescription> format, const SampleTimingInfo& timing,
                 std::shared_ptr<const std::vector<Attachments>> attachments = nullptr, bool valid = true)
        : imageBuffer_(std::move(imageBuffer)), dataReady_(dataReady), format_(std::move(format)), timing_(timing),
          attachments_(std::move(attachments)), valid_(valid) {}

private:
    std::shared_ptr<PixelBuffer> imageBuffer_;
    bool dataReady_;
    std::shared_ptr<const VideoFormatDescription> format_;
    SampleTimingInfo timing_;
    std::shared_ptr<const std::vector<Attachments>> attachments_;
    bool valid_;
};

}  // namespace platform::media
