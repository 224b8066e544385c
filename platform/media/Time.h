#pragma once

#include <cmath>
#include <cstdint>

namespace platform::media {

// A rational time value (value / timescale seconds) that may be invalid, like a media time stamp.
struct Time {
    std::int64_t value = 0;
    std::int32_t timescale = 0;
    bool valid = false;

    constexpr Time() = default;
    // {1, 15} is a fifteenth of a second, as make(1, 15) is: no brace form leaves it invalid.
    constexpr Time(std::int64_t value, std::int32_t timescale)
        : value(value), timescale(timescale), valid(timescale > 0) {}

    static constexpr Time invalid() { return {}; }
    static constexpr Time make(std::int64_t value, std::int32_t timescale) { return {value, timescale}; }
    static Time fromSeconds(double seconds, std::int32_t timescale) {
        return make(static_cast<std::int64_t>(std::llround(seconds * timescale)), timescale);
    }

    bool isValid() const { return valid && timescale > 0; }
    // NaN for an invalid time.
    double seconds() const { return isValid() ? static_cast<double>(value) / timescale : std::nan(""); }

    bool operator==(const Time&) const = default;
};

struct SampleTimingInfo {
    Time duration;
    Time presentationTimeStamp;
    Time decodeTimeStamp;

    bool operator==(const SampleTimingInfo&) const = default;
};

}  // namespace platform::media
