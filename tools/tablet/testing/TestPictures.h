#pragma once

#include <cstdint>
#include <vector>

namespace tablet::testing {

// A JPEG picture: a gradient with `noise` (0-255) of random grain, which sets how large it gets.
std::vector<std::uint8_t> makeJpeg(int width, int height, int noise, std::uint32_t seed, int quality = 60);

}  // namespace tablet::testing
