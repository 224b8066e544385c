#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace platform::avcapture {

// A camera frame's pixels: media::pixelFormat32BGRA, rows top first. They belong to the sample buffer that carries them.
struct ImageBuffer {
    const std::uint8_t* baseAddress = nullptr;
    int width = 0;
    int height = 0;
    std::size_t bytesPerRow = 0;
};

// One frame from a capture output, immutable; it keeps the capture's own memory alive, nothing
// is copied. A sample without an image buffer is possible (the output delivers what it got).
class SampleBuffer {
public:
    SampleBuffer(std::optional<ImageBuffer> image, std::int64_t presentationNanoseconds,
                 std::shared_ptr<const void> owner)
        : image_(image), presentationNanoseconds_(presentationNanoseconds), owner_(std::move(owner)) {}

    const ImageBuffer* imageBuffer() const { return image_ ? &*image_ : nullptr; }
    // The capture's own time stamp (host clock nanoseconds when it reached the output).
    std::int64_t presentationNanoseconds() const { return presentationNanoseconds_; }

private:
    std::optional<ImageBuffer> image_;
    std::int64_t presentationNanoseconds_;
    std::shared_ptr<const void> owner_;
};

using SampleBufferRef = std::shared_ptr<const SampleBuffer>;

}  // namespace platform::avcapture
