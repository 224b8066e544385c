#pragma once

#include <cstdint>
#include <vector>

namespace tablet::testing {

// A JPEG picture: a gradient with `noise` (0-255) of random grain, which sets how large it gets.
std::vector<std::uint8_t> makeJpeg(int width, int height, int noise, std::uint32_t seed, int quality = 60);

// A JPEG picture of one colour.
std::vector<std::uint8_t> makeSolidJpeg(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b);

// The RGB pixels of a JPEG picture, and its size; empty when it does not decode.
struct DecodedPicture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
};
DecodedPicture decodeJpeg(const std::vector<std::uint8_t>& jpeg);

}  // namespace tablet::testing
