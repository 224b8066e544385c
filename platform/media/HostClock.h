#pragma once

#include "platform/media/Time.h"

#include <cstdint>
#include <memory>

namespace platform::media {

// The host time clock and the host tick counter with its timebase (ticks × numerator ÷
// denominator = nanoseconds). Tests hand in a clock they drive by hand. Thread-safe.
class HostClock {
public:
    struct Timebase {
        std::uint32_t numerator = 1;
        std::uint32_t denominator = 1;
    };

    virtual ~HostClock() = default;
    // The tick counter: monotonic.
    virtual std::uint64_t absoluteTime() const = 0;
    virtual Timebase timebase() const = 0;

    // The host clock's current time, in nanoseconds (timescale 1,000,000,000).
    Time time() const;
    std::uint64_t nanoseconds() const;
};

// CLOCK_MONOTONIC nanoseconds, timebase 1/1: the same clock in every process of the machine.
std::shared_ptr<HostClock> systemHostClock();

}  // namespace platform::media
