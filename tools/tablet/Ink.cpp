/*
 * Keeps a drawing of rectangles and strokes as JSON and takes strokes and whole documents only
 * after checking their form and size. points_ is the sum of the points in strokes_ and has to stay
 * in step with it, since the limit on the whole drawing is judged by it. Each change raises
 * version_, which tells a reader that its copy is old. replace() refuses what is too large, while
 * putStroke() drops old strokes to make room.
 */
#include "Ink.h"

#include <algorithm>
#include <cctype>

namespace tablet {

namespace {

constexpr std::size_t maxPoints = 20000;
constexpr std::size_t maxItems = 5000;

// "#rrggbb"
bool isColor(const nlohmann::json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == 7 && text[0] == '#' &&
           std::all_of(text.begin() + 1, text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

bool isNumber(const nlohmann::json& object, const char* key) {
    return object.contains(key) && object[key].is_number();
}

bool isRect(const nlohmann::json& rect) {
    return rect.is_object() && isNumber(rect, "x") && isNumber(rect, "y") && isNumber(rect, "w") &&
           isNumber(rect, "h") && rect.contains("color") && isColor(rect["color"]);
}

bool isStroke(const nlohmann::json& stroke) {
    if (!stroke.is_object() || !stroke.contains("id") || !stroke["id"].is_string()) return false;
    if (!stroke.contains("color") || !isColor(stroke["color"]) || !isNumber(stroke, "width")) return false;
    if (!stroke.contains("points") || !stroke["points"].is_array() || stroke["points"].size() > maxPoints) return false;
    for (const auto& point : stroke["points"]) {
        if (!point.is_array() || point.size() != 2 || !point[0].is_number() || !point[1].is_number()) return false;
    }
    return true;
}

// Copies just the named keys, so extra fields from a client aren't stored. The keys must exist,
// which is why callers run isRect or isStroke first.
nlohmann::json only(const nlohmann::json& item, std::initializer_list<const char*> keys) {
    nlohmann::json kept = nlohmann::json::object();
    for (const char* key : keys) kept[key] = item[key];
    return kept;
}

}  // namespace

nlohmann::json Ink::document() const {
    return {{"version", version_}, {"rects", rects_}, {"strokes", strokes_}};
}

bool Ink::replace(const nlohmann::json& document) {
    if (!document.is_object()) return false;
    // The new lists are collected in locals and moved in at the end, so a bad item late in the
    // document leaves the old ink and version as they were. A missing list counts as empty.
    auto rects = nlohmann::json::array();
    auto strokes = nlohmann::json::array();
    if (document.contains("rects")) {
        const auto& given = document["rects"];
        if (!given.is_array() || given.size() > maxItems) return false;
        for (const auto& rect : given) {
            if (!isRect(rect)) return false;
            rects.push_back(only(rect, {"x", "y", "w", "h", "color"}));
        }
    }
    std::size_t points = 0;
    if (document.contains("strokes")) {
        const auto& given = document["strokes"];
        if (!given.is_array() || given.size() > maxItems) return false;
        for (const auto& stroke : given) {
            if (!isStroke(stroke)) return false;
            points += stroke["points"].size();
            if (points > maxTotalPoints) return false;
            strokes.push_back(only(stroke, {"id", "color", "width", "points"}));
        }
    }
    rects_ = std::move(rects);
    strokes_ = std::move(strokes);
    points_ = points;
    ++version_;
    return true;
}

bool Ink::putStroke(const nlohmann::json& stroke) {
    if (!isStroke(stroke)) return false;
    auto kept = only(stroke, {"id", "color", "width", "points"});
    // A copy, since kept is moved from below and the trimming loop still needs the id.
    const auto id = kept["id"];
    points_ += kept["points"].size();
    auto existing = std::find_if(strokes_.begin(), strokes_.end(), [&](const auto& item) { return item["id"] == id; });
    if (existing != strokes_.end()) {
        // A known id replaces its stroke in place: going from 10 points to 15 adds 15 above and
        // takes off 10 here, a net 5.
        points_ -= (*existing)["points"].size();
        *existing = std::move(kept);
    } else {
        strokes_.push_back(std::move(kept));
    }
    // The oldest strokes make room; the one just put always fits on its own.
    while (strokes_.size() > maxItems || points_ > maxTotalPoints) {
        auto oldest = strokes_.begin();
        // The stroke just put may itself be first, when it replaced the oldest one; then the next
        // in line goes instead.
        if ((*oldest)["id"] == id) ++oldest;
        points_ -= (*oldest)["points"].size();
        strokes_.erase(oldest);
    }
    ++version_;
    return true;
}

void Ink::addRect(const InkRect& rect) {
    rects_.push_back({{"x", rect.x}, {"y", rect.y}, {"w", rect.w}, {"h", rect.h}, {"color", rect.color}});
    ++version_;
}

void Ink::clear() {
    rects_ = nlohmann::json::array();
    strokes_ = nlohmann::json::array();
    points_ = 0;
    // The version goes up instead of back to 0, so a reader holding an earlier one sees the
    // change.
    ++version_;
}

}  // namespace tablet
