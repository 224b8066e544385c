#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>

namespace platform::compositing::testing {

using Pixel = std::array<int, 4>;  // b, g, r, a

// Every channel within `tolerance`: scaling and blending round a little.
inline ::testing::AssertionResult near(Pixel got, Pixel want, int tolerance = 2) {
    for (int k = 0; k < 4; ++k)
        if (std::abs(got[k] - want[k]) > tolerance)
            return ::testing::AssertionFailure() << "got {" << got[0] << "," << got[1] << "," << got[2] << ","
                                                 << got[3] << "} want {" << want[0] << "," << want[1] << ","
                                                 << want[2] << "," << want[3] << "}";
    return ::testing::AssertionSuccess();
}

}  // namespace platform::compositing::testing
