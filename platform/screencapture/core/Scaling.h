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

// Scales `source` to fit `width` × `height` keeping its proportions, centred on black, opaque.
void scaleToFit(const Pixels& source, std::uint8_t* destination, int width, int height, std::size_t bytesPerRow);

}  // namespace platform::screencapture::core
