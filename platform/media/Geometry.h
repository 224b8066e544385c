#pragma once

namespace platform::media {

// A rectangle; where its origin lies and which way y grows is said by the space it is used in.
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const Rect&) const = default;
};

}  // namespace platform::media
