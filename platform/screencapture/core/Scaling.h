#pragma once

// Fitting a captured picture into a stream's output size; the same for every backend.
#include <cstddef>
#include <cstdint>

namespace platform::screencapture::core {

// Captured pixels: 32 bits a pixel, blue, green, red, then alpha or padding.
struct Pixels {
    std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    std::size_t bytesPerRow = 0;
    int depth = 0;
};

// A rectangle of a picture, in its pixels.
struct Area {
    int x = 0, y = 0, width = 0, height = 0;
    bool empty() const { return width <= 0 || height <= 0; }
    long long size() const { return empty() ? 0 : static_cast<long long>(width) * height; }
    // The smallest area that holds both.
    Area united(const Area& other) const;
    Area intersected(const Area& other) const;
    bool operator==(const Area&) const = default;
};

// Scales `source` to fit `width` × `height` keeping its proportions, centred on black, opaque.
void scaleToFit(const Pixels& source, std::uint8_t* destination, int width, int height, std::size_t bytesPerRow);

// The same for the part of `destination` that `changed` (an area of the source) reaches, where
// `destination` holds the fitted picture of the source as it was before that change.
void rescaleChanged(const Pixels& source, const Area& changed, std::uint8_t* destination, int width, int height,
                    std::size_t bytesPerRow);

}  // namespace platform::screencapture::core
