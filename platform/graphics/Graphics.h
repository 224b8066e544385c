#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// JPEG encoding and decoding; drawing is BitmapContext's.
namespace platform::graphics {

// JPEG (JFIF, sRGB, 4:2:0) of 32-bit pixels in bytes blue, green, red, then skipped or alpha;
// quality 0 to 1. None when it cannot be encoded. One encoder, reused, keeps its tables and buffers;
// use it from one thread at a time.
class JPEGEncoder {
public:
    JPEGEncoder();
    JPEGEncoder(JPEGEncoder&&) noexcept;
    JPEGEncoder& operator=(JPEGEncoder&&) noexcept;
    ~JPEGEncoder();

    std::optional<std::vector<std::uint8_t>> encode(const std::uint8_t* pixels, int width, int height,
                                                    std::size_t bytesPerRow, double quality = 0.6);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The same with an encoder of its own.
std::optional<std::vector<std::uint8_t>> encodeJPEG(const std::uint8_t* pixels, int width, int height,
                                                    std::size_t bytesPerRow, double quality = 0.6);

// A decoded JPEG as bytes blue, green, red, 255 (for tests and tools).
struct DecodedImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bgra;
};
std::optional<DecodedImage> decodeJPEG(const std::vector<std::uint8_t>& jpeg);

}  // namespace platform::graphics
