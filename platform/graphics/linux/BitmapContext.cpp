/*
 * Draws shapes with cairo and text with Pango into 32-bit pixels, either a locked buffer's own
 * memory or memory that cairo allocates. Both create functions build a surface, then a cairo
 * context on it, and hand the two to one class that does the drawing. That class holds the fill
 * and stroke colours and the text position itself and gives them to cairo as a shape or line is
 * drawn, turning y from upwards to downwards on the way. Text goes from font description to
 * laid-out line to drawing, so a line is measured and drawn from the same layout.
 */
#include "platform/graphics/BitmapContext.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <cmath>

namespace platform::graphics {

namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const {
        if (p) Free(p);
    }
};
// g_object_unref takes an untyped pointer, which does not fit Deleter's function parameter; this
// wrapper has the type it needs.
void unrefObject(GObject* object) { g_object_unref(object); }
using CairoPtr = std::unique_ptr<cairo_t, Deleter<cairo_t, cairo_destroy>>;
using SurfacePtr = std::unique_ptr<cairo_surface_t, Deleter<cairo_surface_t, cairo_surface_destroy>>;
using FontDescriptionPtr =
    std::unique_ptr<PangoFontDescription, Deleter<PangoFontDescription, pango_font_description_free>>;
using ObjectPtr = std::unique_ptr<GObject, Deleter<GObject, unrefObject>>;

class PangoFont : public BitmapContext::Font {
public:
    explicit PangoFont(FontDescriptionPtr description) : description(std::move(description)) {}
    FontDescriptionPtr description;
};

// Lines are laid out once on a context of their own and drawn on whichever context draws them.
class PangoTextLine : public BitmapContext::TextLine {
public:
    PangoTextLine(ObjectPtr layout, BitmapContext::Color color) : layout(std::move(layout)), color(color) {}
    double typographicWidth() const override {
        PangoRectangle logical{};
        pango_layout_get_extents(pangoLayout(), nullptr, &logical);
        // Pango measures in 1/PANGO_SCALE of a pixel, with PANGO_SCALE 1024: a logical width of
        // 43520 is 42.5 pixels.
        return static_cast<double>(logical.width) / PANGO_SCALE;
    }
    PangoLayout* pangoLayout() const { return PANGO_LAYOUT(layout.get()); }

    ObjectPtr layout;
    BitmapContext::Color color;
};

class CairoBitmapContext : public BitmapContext {
public:
    CairoBitmapContext(SurfacePtr surface, CairoPtr cairo, int height)
        : surface_(std::move(surface)), cairo_(std::move(cairo)), height_(height) {}
    // Runs before the members are released, so pending drawing still reaches the pixels. A buffer
    // drawn into must therefore stay locked until the context is gone.
    ~CairoBitmapContext() override { flush(); }

    // Only stored here: cairo has one current source for fills, strokes and text, so each drawing
    // method sets its own colour first.
    void setFillColor(Color color) override { fill_ = color; }
    void fillRect(Rect rect) override {
        source(fill_);
        path(rect);
        cairo_fill(cairo_.get());
    }
    void fillEllipse(Rect rect) override {
        auto* cr = cairo_.get();
        // A circle of radius 1 is stretched to the rectangle while its path is built. The path
        // keeps its shape after the restore, which stops the stretching from affecting later
        // drawing.
        cairo_save(cr);
        cairo_translate(cr, rect.x + rect.width / 2, top(rect) + rect.height / 2);
        cairo_scale(cr, rect.width / 2, rect.height / 2);
        cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
        cairo_restore(cr);
        source(fill_);
        cairo_fill(cr);
    }
    void setStrokeColor(Color color) override { stroke_ = color; }
    void strokeRect(Rect rect, double lineWidth) override {
        source(stroke_);
        path(rect);
        cairo_set_line_width(cairo_.get(), lineWidth);
        cairo_set_line_join(cairo_.get(), CAIRO_LINE_JOIN_MITER);
        cairo_stroke(cairo_.get());
    }
    // Kept with y growing upwards and flipped in drawLine: y = 20 in a context 100 high puts the
    // baseline 80 rows below the top.
    void setTextPosition(double x, double y) override {
        x_ = x;
        y_ = y;
    }
    void drawLine(const TextLine& line) override {
        // The cast is unchecked, so the line must be one that TextLine::make returned.
        const auto& text = static_cast<const PangoTextLine&>(line);
        cairo_set_source_rgba(cairo_.get(), text.color.red, text.color.green, text.color.blue, text.color.alpha);
        // The layout owns this line, so it is not released here.
        PangoLayoutLine* first = pango_layout_get_line_readonly(text.pangoLayout(), 0);
        if (!first) return;
        // Draws with the baseline's origin at the current point, glyphs upright.
        cairo_move_to(cairo_.get(), x_, height_ - y_);
        pango_cairo_show_layout_line(cairo_.get(), first);
        x_ += text.typographicWidth();
    }
    void flush() override { cairo_surface_flush(surface_.get()); }

    int width() const override { return cairo_image_surface_get_width(surface_.get()); }
    int height() const override { return height_; }
    std::size_t bytesPerRow() const override { return std::size_t(cairo_image_surface_get_stride(surface_.get())); }
    const std::uint8_t* data() override {
        // Without the flush, the caller could read pixels that lack the latest drawing.
        flush();
        return cairo_image_surface_get_data(surface_.get());
    }

private:
    // Cairo counts y from the top.
    double top(Rect rect) const { return height_ - rect.y - rect.height; }
    // Cairo wants the upper edge: with height 100, a rectangle at y = 10 that is 20 high starts at
    // row 100 - 10 - 20 = 70.
    void path(Rect rect) { cairo_rectangle(cairo_.get(), rect.x, top(rect), rect.width, rect.height); }
    void source(Color c) { cairo_set_source_rgba(cairo_.get(), c.red, c.green, c.blue, c.alpha); }

    SurfacePtr surface_;
    CairoPtr cairo_;
    int height_;
    Color fill_;
    Color stroke_;
    double x_ = 0;
    double y_ = 0;
};

}  // namespace

std::shared_ptr<BitmapContext::Font> BitmapContext::Font::systemUI(double points) {
    // Written as a negation so that NaN is refused along with zero and negative sizes.
    if (!(points > 0)) return nullptr;
    FontDescriptionPtr description(pango_font_description_from_string("system-ui"));
    if (!description) return nullptr;
    // An absolute size is in device units, so the screen's resolution does not scale it: 13 points
    // become 13 * 1024 = 13312 Pango units, which is 13 pixels.
    pango_font_description_set_absolute_size(description.get(), points * PANGO_SCALE);
    // Fontconfig resolves "system-ui" to the desktop's interface font, else to its default sans;
    // a font must actually load.
    PangoFontMap* map = pango_cairo_font_map_get_default();
    ObjectPtr context(G_OBJECT(pango_font_map_create_context(map)));
    if (!context) return nullptr;
    // Loaded only to prove that a font exists; it is dropped on return, and the result keeps just
    // the description.
    ObjectPtr loaded(G_OBJECT(pango_font_map_load_font(map, PANGO_CONTEXT(context.get()), description.get())));
    if (!loaded) return nullptr;
    return std::make_shared<PangoFont>(std::move(description));
}

std::shared_ptr<BitmapContext::TextLine> BitmapContext::TextLine::make(const std::string& text,
                                                                       const std::shared_ptr<Font>& font, Color color) {
    // Gives null for a null font as well as for another kind of Font, so both end in no line.
    auto* pango = dynamic_cast<PangoFont*>(font.get());
    if (!pango) return nullptr;
    ObjectPtr context(G_OBJECT(pango_font_map_create_context(pango_cairo_font_map_get_default())));
    if (!context) return nullptr;
    // Unhinted metrics: widths scale with the size, as the platform's typographic bounds do.
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    // Pango copies the options, which is why they can be destroyed straight away.
    pango_cairo_context_set_font_options(PANGO_CONTEXT(context.get()), options);
    cairo_font_options_destroy(options);
    ObjectPtr layout(G_OBJECT(pango_layout_new(PANGO_CONTEXT(context.get()))));
    // The layout takes its own copy of the description, so the line does not need the font to
    // outlive it.
    pango_layout_set_font_description(PANGO_LAYOUT(layout.get()), pango->description.get());
    pango_layout_set_text(PANGO_LAYOUT(layout.get()), text.c_str(), static_cast<int>(text.size()));
    return std::make_shared<PangoTextLine>(std::move(layout), color);
}

std::unique_ptr<BitmapContext> BitmapContext::create(media::PixelBuffer& buffer) {
    std::uint8_t* base = buffer.baseAddress();
    if (!base || buffer.pixelFormat() != media::PixelBuffer::formatType32BGRA) return nullptr;
    // ARGB32 is premultiplied and native-endian: blue, green, red, alpha in memory here.
    SurfacePtr surface(cairo_image_surface_create_for_data(base, CAIRO_FORMAT_ARGB32, buffer.width(), buffer.height(),
                                                           static_cast<int>(buffer.bytesPerRow())));
    // Cairo reports failure through an object in an error state, not a null pointer, so the status
    // has to be checked, here and for the context below.
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
    CairoPtr cairo(cairo_create(surface.get()));
    if (cairo_status(cairo.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
    return std::make_unique<CairoBitmapContext>(std::move(surface), std::move(cairo), buffer.height());
}

std::unique_ptr<BitmapContext> BitmapContext::create(int width, int height, Format format) {
    if (width <= 0 || height <= 0) return nullptr;
    // Both formats take 4 bytes per pixel and start zeroed: black for RGB24, which ignores the
    // fourth byte, and fully transparent for ARGB32.
    SurfacePtr surface(
        cairo_image_surface_create(format == Format::rgbSkipLast ? CAIRO_FORMAT_RGB24 : CAIRO_FORMAT_ARGB32, width,
                                   height));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
    CairoPtr cairo(cairo_create(surface.get()));
    if (cairo_status(cairo.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
    return std::make_unique<CairoBitmapContext>(std::move(surface), std::move(cairo), height);
}

}  // namespace platform::graphics
