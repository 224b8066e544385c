/*
 * Decodes a JPEG held in memory into 32-bit pixels with TurboJPEG, reading the header first
 * because the picture's size decides how much memory the pixels need.
 */
#include "platform/graphics/Graphics.h"

#include <turbojpeg.h>

#include <memory>

namespace platform::graphics {

namespace {

struct TurboDeleter {
    void operator()(void* handle) const { tjDestroy(handle); }
};

}  // namespace

std::optional<DecodedImage> decodeJPEG(const std::vector<std::uint8_t>& jpeg) {
    std::unique_ptr<void, TurboDeleter> decoder(tjInitDecompress());
    if (!decoder || jpeg.empty()) return std::nullopt;
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(decoder.get(), jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colorspace) != 0)
        return std::nullopt;
    // Rows are packed without padding: 640 × 480 takes 640 * 480 * 4 = 1228800 bytes. Casting the
    // width first makes the whole product size_t.
    DecodedImage image{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
    if (tjDecompress2(decoder.get(), jpeg.data(), jpeg.size(), image.bgra.data(), width, width * 4, height, TJPF_BGRA,
                      0) != 0)
        return std::nullopt;
    return image;
}

}  // namespace platform::graphics
