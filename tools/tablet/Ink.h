#pragma once

#include "Options.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace tablet {

// The current ink: filled rectangles and strokes in the 1280 x 720 page's coordinates.
// Every change bumps the version, which the pages poll.
//   rect:   {"x": n, "y": n, "w": n, "h": n, "color": "#rrggbb"}
//   stroke: {"id": text, "color": "#rrggbb", "width": n, "points": [[x, y] or [x, y, width], ...]}
// A point's own width (a pen's pressure) overrides the stroke's from that point on.
class Ink {
public:
    // All the strokes' points together: what a kept point costs in memory (about 150 bytes) puts
    // the whole ink near 75 MB at most, however many strokes bring it.
    static constexpr std::size_t maxTotalPoints = 500000;
    // The whole ink as it is sent, in bytes: every answer with it, and what it holds, stay bounded
    // whatever the items carry.
    static constexpr std::size_t maxInkBytes = 16 * 1024 * 1024;
    // The largest request body the stand-in reads, a whole ink document or one stroke.
    static constexpr std::size_t maxDocumentBytes = 1024 * 1024;
    // A stroke's id, in bytes: a client's name for its stroke, never content.
    static constexpr std::size_t maxIdBytes = 64;
    // The widest line, in the page's points.
    static constexpr double maxWidth = 200;
    // How far outside the page a coordinate may lie.
    static constexpr double maxCoordinate = 100000;

    nlohmann::json document() const;
    std::uint64_t version() const { return version_; }

    // Each returns false, changing nothing, when the input is malformed.
    bool replace(const nlohmann::json& document);
    bool putStroke(const nlohmann::json& stroke);
    // False when no stroke has that id.
    bool removeStroke(const std::string& id);
    void addRect(const InkRect& rect);
    void clear();

    // The ids of the strokes put since `version`, when nothing else has changed since then; none
    // when only the whole ink tells a page that has `version` what it is now.
    std::optional<std::vector<std::string>> strokesPutSince(std::uint64_t version) const;
    // The kept strokes with these ids (those still kept), in the ink's order.
    nlohmann::json strokes(const std::vector<std::string>& ids) const;

private:
    // A change that made `version`: the stroke put, or empty for any other change.
    struct Change {
        std::uint64_t version;
        std::string id;
    };
    void changed(std::string id);

    nlohmann::json rects_ = nlohmann::json::array();
    nlohmann::json strokes_ = nlohmann::json::array();
    std::uint64_t version_ = 1;
    std::size_t points_ = 0;      // of all strokes
    std::size_t bytes_ = 0;       // of all rects and strokes, as sent
    std::deque<Change> changes_;  // the latest few, oldest first
};

}  // namespace tablet
