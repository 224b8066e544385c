/*
 * Makes JPEG pictures from computed RGB pixels and decodes JPEGs back to RGB, both through
 * TurboJPEG. The two makers fill a packed buffer of three bytes per pixel and share one encoder,
 * which throws on failure, while decoding reports failure as an empty picture.
 */
#include "TestPictures.h"

#include <turbojpeg.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace tablet::testing {

namespace {

std::vector<std::uint8_t> encode(const std::vector<std::uint8_t>& pixels, int width, int height, int quality) {
    std::unique_ptr<void, decltype(&tjDestroy)> compressor(tjInitCompress(), &tjDestroy);
    // A null buffer of size 0 makes TurboJPEG allocate the output, which is why it is copied into
    // the vector and then released with tjFree.
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    // The 0 after the width is the row pitch and means rows without padding, width * 3 bytes each.
    if (!compressor || tjCompress2(compressor.get(), pixels.data(), width, 0, height, TJPF_RGB, &jpeg, &size,
                                   TJSAMP_420, quality, 0) != 0) {
        throw std::runtime_error("cannot encode a test picture");
    }
    std::vector<std::uint8_t> result(jpeg, jpeg + size);
    tjFree(jpeg);
    return result;
}

}  // namespace

std::vector<std::uint8_t> makeSolidJpeg(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3);
    for (std::size_t i = 0; i < pixels.size(); i += 3) {
        pixels[i] = r;
        pixels[i + 1] = g;
        pixels[i + 2] = b;
    }
    return encode(pixels, width, height, 90);
}

DecodedPicture decodeJpeg(const std::vector<std::uint8_t>& jpeg) {
    std::unique_ptr<void, decltype(&tjDestroy)> decompressor(tjInitDecompress(), &tjDestroy);
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    auto* data = const_cast<unsigned char*>(jpeg.data());
    // The header is read first because its width and height size the pixel buffer that the decoder
    // writes into.
    if (!decompressor ||
        tjDecompressHeader3(decompressor.get(), data, jpeg.size(), &width, &height, &subsampling, &colourspace) != 0) {
        return {};
    }
    DecodedPicture picture{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
    if (tjDecompress2(decompressor.get(), data, jpeg.size(), picture.rgb.data(), width, 0, height, TJPF_RGB, 0) != 0) {
        return {};
    }
    return picture;
}

std::vector<std::uint8_t> makeJpeg(int width, int height, int noise, std::uint32_t seed, int quality) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3);
    // Equal arguments give equal pixels. The + 1 makes seed 0 start at state 1, as the xorshift
    // steps below would stay at 0 forever.
    std::uint32_t state = seed * 2654435761u + 1;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            // Grain is centred near zero: noise 10 gives -5 to 5. One value is added to all three
            // channels, so it changes brightness more than hue.
            const int grain = noise ? static_cast<int>(state % static_cast<std::uint32_t>(noise + 1)) - noise / 2 : 0;
            auto* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 3];
            // Red grows to the right and green downwards, while blue is constant and depends on
            // the seed: seed 7 gives 259 % 256 = 3. Clamping keeps the grain from wrapping around
            // at either end.
            p[0] = static_cast<std::uint8_t>(std::clamp(x * 255 / width + grain, 0, 255));
            p[1] = static_cast<std::uint8_t>(std::clamp(y * 255 / height + grain, 0, 255));
            p[2] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(seed * 37 % 256) + grain, 0, 255));
        }
    }
    return encode(pixels, width, height, quality);
}

}  // namespace tablet::testing
