#include "platform/screencapture/core/Scaling.h"

#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace platform::screencapture::core {

void scaleToFit(const Pixels& source, std::uint8_t* destination, int width, int height, std::size_t bytesPerRow) {
    const double scale = std::min(double(width) / source.width, double(height) / source.height);
    const int w = std::clamp(int(std::lround(source.width * scale)), 1, width);
    const int h = std::clamp(int(std::lround(source.height * scale)), 1, height);
    const int left = (width - w) / 2, top = (height - h) / 2;
    if (w != width || h != height) std::memset(destination, 0, bytesPerRow * height);
    auto* target = destination + std::size_t(top) * bytesPerRow + std::size_t(left) * 4;
    if (w == source.width && h == source.height) {
        libyuv::ARGBCopy(source.data, int(source.bytesPerRow), target, int(bytesPerRow), w, h);
    } else {
        libyuv::ARGBScale(source.data, int(source.bytesPerRow), source.width, source.height, target, int(bytesPerRow),
                          w, h, libyuv::kFilterBilinear);
    }
    // X servers and BGRx streams leave the fourth byte undefined; the stream's pictures are opaque.
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(destination + std::size_t(y) * bytesPerRow);
        for (int x = 0; x < width; ++x) row[x] |= 0xff000000u;
    }
}

}  // namespace platform::screencapture::core
