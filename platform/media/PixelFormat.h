#pragma once

#include <cstdint>

namespace platform::media {

constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
    return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
           (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

// 32-bit pixels in bytes blue, green, red, alpha: the one format every frame here is in.
inline constexpr std::uint32_t pixelFormat32BGRA = fourCharCode("BGRA");  // 0x42475241

}  // namespace platform::media
