/*
 * Fits a captured picture into an output buffer, either whole or only where the source changed.
 * Both ways take size and position from fit(), so a partial update lands exactly on the picture
 * that an earlier full pass left. Each ends by setting alpha on the pixels it wrote, since the
 * source's fourth byte may hold anything.
 */
#include "platform/screencapture/core/Scaling.h"

#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace platform::screencapture::core {

Area Area::united(const Area& o) const {
    // An empty area is left out rather than merged, as its position would otherwise stretch the
    // result towards it.
    if (empty()) return o;
    if (o.empty()) return *this;
    const int left = std::min(x, o.x), top = std::min(y, o.y);
    return {left, top, std::max(x + width, o.x + o.width) - left, std::max(y + height, o.y + o.height) - top};
}

Area Area::intersected(const Area& o) const {
    const int left = std::max(x, o.x), top = std::max(y, o.y);
    const int right = std::min(x + width, o.x + o.width), bottom = std::min(y + height, o.y + o.height);
    // Areas that only share an edge have right == left or bottom == top and count as not meeting.
    if (right <= left || bottom <= top) return {};
    return {left, top, right - left, bottom - top};
}

namespace {

// Where the source lands in the output: its size and offset there.
struct Fit {
    int width, height, left, top;
};

Fit fit(const Pixels& source, int width, int height) {
    // The smaller ratio wins so that both sides fit: 1920x1080 into 1280x1280 scales by 2/3 to
    // 1280x720, with left 0 and top 280. The clamp keeps a very thin picture at least one pixel
    // wide or high.
    const double scale = std::min(double(width) / source.width, double(height) / source.height);
    const int w = std::clamp(int(std::lround(source.width * scale)), 1, width);
    const int h = std::clamp(int(std::lround(source.height * scale)), 1, height);
    return {w, h, (width - w) / 2, (height - h) / 2};
}

// X servers and BGRx streams leave the fourth byte undefined; the stream's pictures are opaque.
// One row of opaque alpha, read again for every row, lets the library's vector code set it.
void makeOpaque(std::uint8_t* pixels, int width, int height, std::size_t bytesPerRow) {
    const std::vector<std::uint8_t> opaque(std::size_t(width), 0xff);
    libyuv::ARGBCopyYToAlpha(opaque.data(), 0, pixels, int(bytesPerRow), width, height);
}

}  // namespace

void scaleToFit(const Pixels& source, std::uint8_t* destination, int width, int height, std::size_t bytesPerRow) {
    const auto [w, h, left, top] = fit(source, width, height);
    // The bars are cleared because the buffer may still hold an older picture; makeOpaque below
    // then turns their zeros into opaque black.
    if (w != width || h != height) std::memset(destination, 0, bytesPerRow * height);
    auto* target = destination + std::size_t(top) * bytesPerRow + std::size_t(left) * 4;
    if (w == source.width && h == source.height) {
        libyuv::ARGBCopy(source.data, int(source.bytesPerRow), target, int(bytesPerRow), w, h);
    } else {
        libyuv::ARGBScale(source.data, int(source.bytesPerRow), source.width, source.height, target, int(bytesPerRow),
                          w, h, libyuv::kFilterBilinear);
    }
    makeOpaque(destination, width, height, bytesPerRow);
}

void rescaleChanged(const Pixels& source, const Area& changed, std::uint8_t* destination, int width, int height,
                    std::size_t bytesPerRow) {
    const auto [w, h, left, top] = fit(source, width, height);
    const Area area = changed.intersected({0, 0, source.width, source.height});
    // A change wholly outside the source leaves the destination as it is.
    if (area.empty()) return;
    auto* target = destination + std::size_t(top) * bytesPerRow + std::size_t(left) * 4;
    if (w == source.width && h == source.height) {
        libyuv::ARGBCopy(source.data + std::size_t(area.y) * source.bytesPerRow + std::size_t(area.x) * 4,
                         int(source.bytesPerRow), target + std::size_t(area.y) * bytesPerRow + std::size_t(area.x) * 4,
                         int(bytesPerRow), area.width, area.height);
        // The copy brought the source's fourth bytes along, so alpha is set again, but only on the
        // copied part.
        makeOpaque(target + std::size_t(area.y) * bytesPerRow + std::size_t(area.x) * 4, area.width, area.height,
                   bytesPerRow);
        return;
    }
    // The output pixels whose filter reads a changed source pixel, with a pixel to spare each side.
    const auto out = [](int v, int from, int to) { return double(v) * to / from; };
    // For a source 1920 wide shown 1280 wide, a change at x 300 to 330 maps to 200 to 220 and
    // widens to 198 to 222.
    const int x0 = int(std::floor(out(area.x, source.width, w))) - 2;
    const int y0 = int(std::floor(out(area.y, source.height, h))) - 2;
    const int x1 = int(std::ceil(out(area.x + area.width, source.width, w))) + 2;
    const int y1 = int(std::ceil(out(area.y + area.height, source.height, h))) + 2;
    // Cutting to the fitted picture keeps the margin from running into the bars or past the
    // buffer.
    const Area clip = Area{x0, y0, x1 - x0, y1 - y0}.intersected({0, 0, w, h});
    if (clip.empty()) return;
    // The full sizes go in with the clip so that pixels are sampled at the same positions as in a
    // whole scaling; scaling the cut-out alone would leave visible seams.
    libyuv::ARGBScaleClip(source.data, int(source.bytesPerRow), source.width, source.height, target, int(bytesPerRow), w,
                          h, clip.x, clip.y, clip.width, clip.height, libyuv::kFilterBilinear);
    makeOpaque(target + std::size_t(clip.y) * bytesPerRow + std::size_t(clip.x) * 4, clip.width, clip.height,
               bytesPerRow);
}

}  // namespace platform::screencapture::core
