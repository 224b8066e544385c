#pragma once

#include "platform/media/Geometry.h"
#include "platform/media/PixelBuffer.h"

#include <memory>
#include <string>

namespace platform::media {

// Drawing into a locked 'BGRA' pixel buffer (premultiplied alpha), with the origin at the
// bottom-left corner and y growing upwards; what lands in memory stays upright (first row of
// memory = top of the picture). Text positions are the origin of a line's baseline.
// Lives on one thread at a time.
class BitmapContext {
public:
    struct Color {
        double red = 0, green = 0, blue = 0, alpha = 1;
        static Color rgb(double r, double g, double b, double a) { return {r, g, b, a}; }
        static Color gray(double level, double a) { return {level, level, level, a}; }
    };
    using Rect = media::Rect;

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

    // None unless the buffer's base address is locked for writing.
    static std::unique_ptr<BitmapContext> create(PixelBuffer& buffer);
    virtual ~BitmapContext() = default;

    virtual void setFillColor(Color color) = 0;
    virtual void fillRect(Rect rect) = 0;
    virtual void setTextPosition(double x, double y) = 0;
    virtual void drawLine(const TextLine& line) = 0;
    // Pushes pending drawing into the buffer's memory.
    virtual void flush() = 0;
};

}  // namespace platform::media
