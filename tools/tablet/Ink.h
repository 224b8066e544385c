#pragma once

#include "Options.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace tablet {

// The current ink: filled rectangles and strokes in the 1280 x 720 page's coordinates.
// Every change bumps the version, which the pages poll.
//   rect:   {"x": n, "y": n, "w": n, "h": n, "color": "#rrggbb"}
//   stroke: {"id": text, "color": "#rrggbb", "width": n, "points": [[x, y], ...]}
class Ink {
public:
    nlohmann::json document() const;
    std::uint64_t version() const { return version_; }

    // Each returns false, changing nothing, when the input is malformed.
    bool replace(const nlohmann::json& document);
    bool putStroke(const nlohmann::json& stroke);
    void addRect(const InkRect& rect);
    void clear();

private:
    nlohmann::json rects_ = nlohmann::json::array();
    nlohmann::json strokes_ = nlohmann::json::array();
    std::uint64_t version_ = 1;
};

}  // namespace tablet
