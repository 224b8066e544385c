#pragma once

#include "platform/media/Geometry.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// Bitmap drawing and JPEG encoding.
namespace platform::graphics {

// Components from 0 to 1, in sRGB.
struct Color {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;
};

// In pixels, origin at the lower left, y growing upwards (as CoreGraphics draws).
using media::Rect;

// A canvas of 32-bit pixels in memory. Bytes per pixel in memory order: blue, green, red, then
// a skipped byte (`rgbSkipLast`) or premultiplied alpha (`bgraPremultiplied`).
class Bitmap {
public:
    enum class Format { rgbSkipLast, bgraPremultiplied };

    // None when the canvas cannot be made.
    static std::optional<Bitmap> make(int width, int height, Format format);

    Bitmap(Bitmap&&) noexcept;
    Bitmap& operator=(Bitmap&&) noexcept;
    ~Bitmap();

    void fill(Rect rect, Color color);
    void fillEllipse(Rect rect, Color color);
    // The line is centred on the rectangle's edge, as CoreGraphics strokes.
    void strokeRect(Rect rect, Color color, double lineWidth);

    int width() const;
    int height() const;
    std::size_t bytesPerRow() const;
    // The pixels, top row first, once all drawing has landed.
    const std::uint8_t* pixels();

private:
    struct Impl;
    explicit Bitmap(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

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
