/*
 * Builds a JPEG from its arguments alone, so equal arguments give equal pixels: red follows x,
 * green follows y, blue depends on the seed, and one grain value per pixel shifts all three.
 */
#include "TestPictures.h"

#include <turbojpeg.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace tablet::testing {

std::vector<std::uint8_t> makeJpeg(int width, int height, int noise, std::uint32_t seed, int quality) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3);
    // Seed 0 starts at 1, because the shifts below would turn a zero state into zero forever.
    std::uint32_t state = seed * 2654435761u + 1;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            // Noise 40 gives 0 to 40, less 20, so -20 to 20.
            const int grain = noise ? static_cast<int>(state % static_cast<std::uint32_t>(noise + 1)) - noise / 2 : 0;
            auto* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 3];
            // Clamped before narrowing, or 270 would wrap to 14.
            p[0] = static_cast<std::uint8_t>(std::clamp(x * 255 / width + grain, 0, 255));
            p[1] = static_cast<std::uint8_t>(std::clamp(y * 255 / height + grain, 0, 255));
            p[2] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(seed * 37 % 256) + grain, 0, 255));
        }
    }
    std::unique_ptr<void, decltype(&tjDestroy)> compressor(tjInitCompress(), &tjDestroy);
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    if (!compressor || tjCompress2(compressor.get(), pixels.data(), width, 0, height, TJPF_RGB, &jpeg, &size,
                                   TJSAMP_420, quality, 0) != 0) {
        throw std::runtime_error("cannot encode a test picture");
    }
    // Copied out because TurboJPEG allocated the buffer and tjFree must release it.
    std::vector<std::uint8_t> result(jpeg, jpeg + size);
    tjFree(jpeg);
    return result;
}

}  // namespace tablet::testing
