#pragma once

#include "platform/media/Geometry.h"
#include "platform/media/PixelBuffer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform::graphics {

// Drawing into 32-bit pixels in memory (a locked 'BGRA' pixel buffer's, or memory of its own), with
// the origin at the bottom-left corner and y growing upwards; what lands in memory stays upright
// (first row of memory = top of the picture). Text positions are the origin of a line's baseline.
// Colour components go from 0 to 1, in sRGB. Lives on one thread at a time.
class BitmapContext {
public:
    struct Color {
        double red = 0, green = 0, blue = 0, alpha = 1;
        static Color rgb(double r, double g, double b, double a) { return {r, g, b, a}; }
        static Color gray(double level, double a) { return {level, level, level, a}; }
    };
    using Rect = media::Rect;
    // Bytes per pixel in memory order: blue, green, red, then a skipped byte (`rgbSkipLast`) or
    // premultiplied alpha (`bgraPremultiplied`, the 'BGRA' pixel format).
    enum class Format { rgbSkipLast, bgraPremultiplied };

    // The desktop's interface font (fontconfig's "system-ui", else the default sans) at a size in
    // points (one point = one pixel here).
    class Font {
    public:
        virtual ~Font() = default;
        static std::shared_ptr<Font> systemUI(double points);  // none when no font can be loaded
    };

    // One line of text in one font and colour.
    class TextLine {
    public:
        virtual ~TextLine() = default;
        static std::shared_ptr<TextLine> make(const std::string& text, const std::shared_ptr<Font>& font, Color color);
        // The line's advance width (not its ink bounds).
        virtual double typographicWidth() const = 0;
    };

    // Over a 'BGRA' buffer's memory; none unless its base address is locked for writing.
    static std::unique_ptr<BitmapContext> create(media::PixelBuffer& buffer);
    // Over width × height pixels of memory of its own; none when it cannot be made.
    static std::unique_ptr<BitmapContext> create(int width, int height, Format format);
    virtual ~BitmapContext() = default;

    virtual void setFillColor(Color color) = 0;
    virtual void fillRect(Rect rect) = 0;
    virtual void fillEllipse(Rect rect) = 0;
    virtual void setStrokeColor(Color color) = 0;
    // The line is centred on the rectangle's edge, as CoreGraphics strokes.
    virtual void strokeRect(Rect rect, double lineWidth) = 0;
    virtual void setTextPosition(double x, double y) = 0;
    virtual void drawLine(const TextLine& line) = 0;
    // Pushes pending drawing into memory.
    virtual void flush() = 0;

    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual std::size_t bytesPerRow() const = 0;
    // The pixels, top row first, once all drawing has landed.
    virtual const std::uint8_t* data() = 0;
};

}  // namespace platform::graphics
