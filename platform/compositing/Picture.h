#pragma once

#include "platform/compositing/Image.h"
#include "platform/media/Geometry.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace platform::compositing {

// Coordinates have their origin at the top-left pixel and grow right and down.
using media::Rect;

// Scale, then translate; scales are positive (nothing here mirrors a picture).
struct Transform {
    double sx = 1, sy = 1, tx = 0, ty = 0;

    static Transform scale(double sx, double sy) { return {sx, sy, 0, 0}; }
    static Transform translation(double tx, double ty) { return {1, 1, tx, ty}; }
    // This transform followed by `next`.
    Transform then(const Transform& next) const;
    Rect apply(const Rect& r) const;
};

// Read-only 'BGRA' premultiplied pixels that belong to someone else (a camera frame, an Image).
struct Bitmap {
    const std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    std::size_t bytesPerRow = 0;
};

// Writable 'BGRA' pixels to render into (a pool buffer's memory).
struct Canvas {
    std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    std::size_t bytesPerRow = 0;
};

// A recipe for a picture, like an image of CoreImage: cheap to build and combine, nothing is drawn
// until a Context renders it. Building one allocates nothing; it holds its sources' owners alive.
class Picture {
public:
    static constexpr std::size_t maxLayers = 4;

    // `owner` keeps `pixels` valid for as long as the picture (or a copy) lives.
    explicit Picture(Bitmap pixels, std::shared_ptr<const void> owner = {});
    explicit Picture(ImageRef image);

    Rect extent() const;
    // Throws std::invalid_argument for a scale that is not positive.
    Picture transformed(const Transform& t) const;
    // This picture laid over `background` with source-over, using this picture's alpha.
    // Throws std::length_error beyond maxLayers layers.
    Picture compositedOver(const Picture& background) const;
    Picture cropped(const Rect& r) const;

private:
    friend class Context;
    struct Layer {
        Bitmap pixels;
        std::shared_ptr<const void> owner;
        Transform transform;
        std::optional<Rect> clip;  // in the picture's own coordinates
    };
    Picture() = default;

    std::array<Layer, maxLayers> layers_{};
    std::size_t count_ = 0;  // bottom layer first
};

// Renders pictures into canvases with SIMD scaling and blending (libyuv). Used from one queue at a
// time. The lower half of each canvas is rendered on a helper thread of the context's own while the
// caller renders the upper half; scratch buffers are kept between renders, so steady-state rendering
// allocates nothing.
class Context {
public:
    Context();
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Pixels of the canvas that no layer covers become transparent black. The bottom layer is
    // copied as it is; each layer above it is blended source-over, which leaves those pixels
    // opaque (the bottom layer, a camera picture, always is). Returns once the canvas is done.
    void render(const Picture& picture, const Canvas& canvas);

private:
    class Helper;
    // Rows [y0, y1) of the canvas.
    static void renderBand(const Picture& picture, const Canvas& canvas, int y0, int y1,
                           std::vector<std::uint8_t>& scratch);

    std::vector<std::uint8_t> scratch_;
    std::unique_ptr<Helper> helper_;
};

}  // namespace platform::compositing
