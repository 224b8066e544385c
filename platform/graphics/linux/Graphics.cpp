/*
 * Draws rectangles and ellipses into a Cairo image surface, and decodes JPEGs into pixel arrays
 * with TurboJPEG. Each drawing call flips the rectangle to Cairo's top-left origin, builds a path,
 * sets the colour and paints, which also clears the path for the next call. Readers flush through
 * pixels() before touching memory.
 */
#include "platform/graphics/Graphics.h"

#include <cairo.h>
#include <turbojpeg.h>

#include <cmath>

namespace platform::graphics {

namespace {

struct SurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDeleter {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};
struct TurboDeleter {
    void operator()(void* handle) const { tjDestroy(handle); }
};

}  // namespace

struct Bitmap::Impl {
    std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface;
    // Declared after the surface, so it is destroyed first.
    std::unique_ptr<cairo_t, ContextDeleter> cr;
    int height = 0;

    // Cairo's origin is the top left; the callers' is the bottom left.
    void path(Rect r) { cairo_rectangle(cr.get(), r.x, height - r.y - r.height, r.width, r.height); }
    // Takes plain, unpremultiplied components; Cairo multiplies by alpha itself when it paints.
    void source(Color c) { cairo_set_source_rgba(cr.get(), c.red, c.green, c.blue, c.alpha); }
};

std::optional<Bitmap> Bitmap::make(int width, int height, Format format) {
    if (width <= 0 || height <= 0) return std::nullopt;
    auto impl = std::make_unique<Impl>();
    impl->surface.reset(
        cairo_image_surface_create(format == Format::rgbSkipLast ? CAIRO_FORMAT_RGB24 : CAIRO_FORMAT_ARGB32, width, height));
    // Cairo reports failure through an object in an error state rather than null, so the status is
    // what must be tested, here and for the context.
    if (cairo_surface_status(impl->surface.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
    impl->cr.reset(cairo_create(impl->surface.get()));
    if (cairo_status(impl->cr.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
    impl->height = height;
    return Bitmap(std::move(impl));
}

Bitmap::Bitmap(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and destructor are defaulted here, where Impl is complete. A moved-from Bitmap holds
// no Impl, so it can only be assigned to or destroyed.
Bitmap::Bitmap(Bitmap&&) noexcept = default;
Bitmap& Bitmap::operator=(Bitmap&&) noexcept = default;
Bitmap::~Bitmap() = default;

void Bitmap::fill(Rect rect, Color color) {
    impl_->path(rect);
    impl_->source(color);
    cairo_fill(impl_->cr.get());
}

void Bitmap::fillEllipse(Rect rect, Color color) {
    auto* cr = impl_->cr.get();
    // On a canvas 100 high, a rectangle with y 10 and height 20 has its top at 70.
    const double top = impl_->height - rect.y - rect.height;
    cairo_save(cr);
    cairo_translate(cr, rect.x + rect.width / 2, top + rect.height / 2);
    cairo_scale(cr, rect.width / 2, rect.height / 2);
    // A unit circle, stretched to the rectangle by the scale above. The path keeps its transformed
    // shape after the restore, so the fill is unaffected.
    cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
    cairo_restore(cr);
    impl_->source(color);
    cairo_fill(cr);
}

void Bitmap::strokeRect(Rect rect, Color color, double lineWidth) {
    impl_->path(rect);
    impl_->source(color);
    cairo_set_line_width(impl_->cr.get(), lineWidth);
    // Mitred joins keep the corners square.
    cairo_set_line_join(impl_->cr.get(), CAIRO_LINE_JOIN_MITER);
    cairo_stroke(impl_->cr.get());
}

int Bitmap::width() const { return cairo_image_surface_get_width(impl_->surface.get()); }
int Bitmap::height() const { return impl_->height; }
// Step between rows by this value: Cairo chooses the stride.
std::size_t Bitmap::bytesPerRow() const { return std::size_t(cairo_image_surface_get_stride(impl_->surface.get())); }

const std::uint8_t* Bitmap::pixels() {
    cairo_surface_flush(impl_->surface.get());
    // The memory belongs to the surface, so the pointer is good only while this bitmap lives.
    return cairo_image_surface_get_data(impl_->surface.get());
}

std::optional<DecodedImage> decodeJPEG(const std::vector<std::uint8_t>& jpeg) {
    std::unique_ptr<void, TurboDeleter> decoder(tjInitDecompress());
    if (!decoder || jpeg.empty()) return std::nullopt;
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(decoder.get(), jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colorspace) != 0)
        return std::nullopt;
    // Rows are packed without padding: a 3 by 2 image takes 24 bytes, 12 per row, matching the
    // pitch passed below.
    DecodedImage image{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
    if (tjDecompress2(decoder.get(), jpeg.data(), jpeg.size(), image.bgra.data(), width, width * 4, height, TJPF_BGRA,
                      0) != 0)
        return std::nullopt;
    return image;
}

}  // namespace platform::graphics
