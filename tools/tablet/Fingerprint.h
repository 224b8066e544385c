#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tablet {

// FNV-1a, 64 bits, in hexadecimal: what the stand-in prints for each picture, so that a test can
// tell that the bytes it sent arrived unchanged.
inline std::string fingerprint(const std::vector<std::uint8_t>& bytes) {
    std::uint64_t hash = 14695981039346656037ull;
    for (auto byte : bytes) hash = (hash ^ byte) * 1099511628211ull;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

}  // namespace tablet
