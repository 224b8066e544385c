#pragma once

#include "platform/media/FormatDescription.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/Time.h"

#include <memory>

namespace platform::media {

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
    // capture had no picture) described by its own format.
    static std::shared_ptr<SampleBuffer> createForCapturedImage(std::shared_ptr<PixelBuffer> imageBuffer,
                                                                Time presentation);

    const std::shared_ptr<PixelBuffer>& imageBuffer() const { return imageBuffer_; }
    const std::shared_ptr<const VideoFormatDescription>& formatDescription() const { return format_; }
    const SampleTimingInfo& timing() const { return timing_; }
    Time presentationTimeStamp() const { return timing_.presentationTimeStamp; }
    Time duration() const { return timing_.duration; }
    Time decodeTimeStamp() const { return timing_.decodeTimeStamp; }
    bool isDataReady() const { return dataReady_; }

    SampleBuffer(std::shared_ptr<PixelBuffer> imageBuffer, bool dataReady,
                 std::shared_ptr<const VideoFormatDescription> format, const SampleTimingInfo& timing)
        : imageBuffer_(std::move(imageBuffer)), dataReady_(dataReady), format_(std::move(format)), timing_(timing) {}

private:
    std::shared_ptr<PixelBuffer> imageBuffer_;
    bool dataReady_;
    std::shared_ptr<const VideoFormatDescription> format_;
    SampleTimingInfo timing_;
};

}  // namespace platform::media
