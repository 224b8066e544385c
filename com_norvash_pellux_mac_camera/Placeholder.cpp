/*
 * Draws the picture shown while no frames arrive: a dark background with two horizontally centred
 * lines of text, in a buffer from the device source's pool. Any checked step that fails yields
 * null, so a half-drawn buffer is never returned.
 */
#include "CameraDeviceSource.h"

#include "platform/graphics/BitmapContext.h"

namespace media = platform::media;
using Context = platform::graphics::BitmapContext;

std::shared_ptr<media::PixelBuffer> CameraDeviceSource::makePlaceholder() {
    if (!bufferPool) return nullptr;
    auto buffer = bufferPool->createPixelBuffer(bufferAux.value_or(media::PixelBufferPool::AuxAttributes{})).buffer;
    if (!buffer) return nullptr;
    if (!buffer->lockBaseAddress(media::PixelBuffer::LockFlags::readWrite)) return nullptr;
    // Unlocks on every return below, early ones included. `context` is declared later and so
    // destroyed first, while the memory is still locked.
    struct Unlock {
        media::PixelBuffer& buffer;
        ~Unlock() { buffer.unlockBaseAddress(media::PixelBuffer::LockFlags::readWrite); }
    } unlock{*buffer};

    const double w = buffer->width();
    const double h = buffer->height();
    auto context = Context::create(*buffer);
    if (!context) return nullptr;

    context->setFillColor(Context::Color::rgb(0.08, 0.09, 0.11, 1.0));
    context->fillRect({0, 0, w, h});

    struct Row {
        const char* text;
        double points;
        double alpha;
        double baseline;
    };
    const Row rows[] = {
        {"Quillory Camera", 54, 1.0, h * 0.5 + 10},
        {"Open Quillory for Mac and turn on the camera", 28, 0.7, h * 0.5 - 50},
    };
    for (const auto& row : rows) {
        auto font = Context::Font::systemUI(row.points);
        if (!font) return nullptr;
        auto line = Context::TextLine::make(row.text, font, Context::Color::gray(1.0, row.alpha));
        if (!line) return nullptr;
        // Half of the leftover width goes to the left: a 400 wide line in a 1280 wide buffer
        // starts at 440.
        context->setTextPosition((w - line->typographicWidth()) * 0.5, row.baseline);
        context->drawLine(*line);
    }
    context->flush();
    return buffer;
}
