/*
 * Keeps the ink as two JSON arrays, with running totals of points and bytes that have to match
 * them after every edit. Documents and strokes from outside are checked first, then cut down to
 * their known keys, and only then stored. Each successful edit ends in changed(), which raises the
 * version and logs the id of the stroke put, or an empty id for any other edit. strokesPutSince()
 * reads that log to tell whether a page can catch up with single strokes, and strokes() fetches
 * them.
 */
#include "Ink.h"

#include <algorithm>
#include <cctype>

namespace tablet {

namespace {

// The limit for one stroke; maxTotalPoints bounds all of them together.
constexpr std::size_t maxPoints = 20000;
constexpr std::size_t maxItems = 5000;
// Enough for a few pages a little behind, all drawing at once.
constexpr std::size_t keptChanges = 256;

// "#rrggbb"
bool isColor(const nlohmann::json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == 7 && text[0] == '#' &&
           std::all_of(text.begin() + 1, text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// Both bounds are included. The type is checked first because get<double>() throws on a value such
// as a string.
bool within(const nlohmann::json& value, double low, double high) {
    if (!value.is_number()) return false;
    const auto number = value.get<double>();
    return number >= low && number <= high;
}

bool isCoordinate(const nlohmann::json& value) { return within(value, -Ink::maxCoordinate, Ink::maxCoordinate); }
bool isWidth(const nlohmann::json& value) { return within(value, 0, Ink::maxWidth); }

bool isRect(const nlohmann::json& rect) {
    if (!rect.is_object()) return false;
    for (const char* key : {"x", "y", "w", "h"}) {
        if (!rect.contains(key) || !isCoordinate(rect[key])) return false;
    }
    return rect.contains("color") && isColor(rect["color"]);
}

// The size is tested before any index is used, so point[2] is read only when there are three
// entries.
bool isPoint(const nlohmann::json& point) {
    return point.is_array() && (point.size() == 2 || point.size() == 3) && isCoordinate(point[0]) &&
           isCoordinate(point[1]) && (point.size() == 2 || isWidth(point[2]));
}

// Each key is looked up only after contains() has found it, as operator[] on a const object must
// not be given a missing key. An empty list of points passes.
bool isStroke(const nlohmann::json& stroke) {
    if (!stroke.is_object() || !stroke.contains("id") || !stroke["id"].is_string()) return false;
    if (stroke["id"].get_ref<const std::string&>().size() > Ink::maxIdBytes) return false;
    if (!stroke.contains("color") || !isColor(stroke["color"])) return false;
    if (!stroke.contains("width") || !isWidth(stroke["width"])) return false;
    if (!stroke.contains("points") || !stroke["points"].is_array() || stroke["points"].size() > maxPoints) return false;
    return std::all_of(stroke["points"].begin(), stroke["points"].end(), isPoint);
}

// What an item adds to the ink as sent.
std::size_t bytesOf(const nlohmann::json& item) { return item.dump().size() + 1; }

// The item must have passed isRect() or isStroke() before, since the keys are read without a
// check. Other keys a client sent are dropped here, so they take no memory and are not sent on to
// pages.
nlohmann::json only(const nlohmann::json& item, std::initializer_list<const char*> keys) {
    nlohmann::json kept = nlohmann::json::object();
    for (const char* key : keys) kept[key] = item[key];
    return kept;
}

}  // namespace

nlohmann::json Ink::document() const { return {{"version", version_}, {"rects", rects_}, {"strokes", strokes_}}; }

// Builds the new ink in locals and moves it into the members only once all of it has passed, so a
// bad last stroke leaves the old ink whole. A missing "rects" or "strokes" counts as an empty
// list, so {} clears the ink.
bool Ink::replace(const nlohmann::json& document) {
    if (!document.is_object()) return false;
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
    std::size_t bytes = 0;
    for (const auto& rect : rects) bytes += bytesOf(rect);
    if (document.contains("strokes")) {
        const auto& given = document["strokes"];
        if (!given.is_array() || given.size() > maxItems) return false;
        for (const auto& stroke : given) {
            if (!isStroke(stroke)) return false;
            // Counted before the stroke is copied, so a document over the total is given up early.
            points += stroke["points"].size();
            if (points > maxTotalPoints) return false;
            strokes.push_back(only(stroke, {"id", "color", "width", "points"}));
            bytes += bytesOf(strokes.back());
            if (bytes > maxInkBytes) return false;
        }
    }
    rects_ = std::move(rects);
    strokes_ = std::move(strokes);
    points_ = points;
    bytes_ = bytes;
    changed({});
    return true;
}

bool Ink::putStroke(const nlohmann::json& stroke) {
    if (!isStroke(stroke)) return false;
    auto kept = only(stroke, {"id", "color", "width", "points"});
    // A copy, because kept is moved from below while the id is still needed for the eviction loop
    // and the log.
    const auto id = kept["id"];
    points_ += kept["points"].size();
    bytes_ += bytesOf(kept);
    auto existing = std::find_if(strokes_.begin(), strokes_.end(), [&](const auto& item) { return item["id"] == id; });
    // A stroke with a known id is replaced where it stands, so it keeps its place in the drawing
    // order; the old one's share then leaves the totals.
    if (existing != strokes_.end()) {
        points_ -= (*existing)["points"].size();
        bytes_ -= bytesOf(*existing);
        *existing = std::move(kept);
    } else {
        strokes_.push_back(std::move(kept));
    }
    // The oldest strokes make room; the one just put always fits on its own (a request body, and
    // all the rects a document may hold, are far under the byte bound).
    bool madeRoom = false;
    while (strokes_.size() > maxItems || points_ > maxTotalPoints || bytes_ > maxInkBytes) {
        auto oldest = strokes_.begin();
        // The stroke just put can be the first in the array when it replaced the oldest in place;
        // the next one goes instead.
        if ((*oldest)["id"] == id) ++oldest;
        points_ -= (*oldest)["points"].size();
        bytes_ -= bytesOf(*oldest);
        strokes_.erase(oldest);
        madeRoom = true;
    }
    // Once other strokes were dropped, sending the new stroke alone would leave them on the pages.
    // The empty id makes strokesPutSince() ask for the whole ink.
    changed(madeRoom ? std::string() : id.get<std::string>());
    return true;
}

bool Ink::removeStroke(const std::string& id) {
    auto found = std::find_if(strokes_.begin(), strokes_.end(), [&](const auto& item) { return item["id"] == id; });
    if (found == strokes_.end()) return false;
    points_ -= (*found)["points"].size();
    bytes_ -= bytesOf(*found);
    strokes_.erase(found);
    changed({});
    return true;
}

std::optional<std::vector<std::string>> Ink::strokesPutSince(std::uint64_t version) const {
    if (version >= version_) return std::vector<std::string>();
    // The log has to reach back to version + 1. A page at 7 needs changes 8, 9 and 10: with 8 at
    // the front it can catch up, with 9 at the front change 8 is lost and it needs the whole ink.
    if (changes_.empty() || changes_.front().version > version + 1) return std::nullopt;
    std::vector<std::string> ids;
    for (const auto& change : changes_) {
        if (change.version <= version) continue;
        if (change.id.empty()) return std::nullopt;
        // A stroke put several times is listed once, as strokes() returns its latest form anyway.
        if (std::find(ids.begin(), ids.end(), change.id) == ids.end()) ids.push_back(change.id);
    }
    return ids;
}

nlohmann::json Ink::strokes(const std::vector<std::string>& ids) const {
    auto found = nlohmann::json::array();
    for (const auto& stroke : strokes_) {
        if (std::find(ids.begin(), ids.end(), stroke["id"].get_ref<const std::string&>()) != ids.end()) {
            found.push_back(stroke);
        }
    }
    return found;
}

// Raises the version by exactly one for each entry, so the log has no gaps; the check at the front
// of strokesPutSince() relies on that. The first change makes version 2, so a page at version 0 is
// always sent the whole ink.
void Ink::changed(std::string id) {
    ++version_;
    changes_.push_back({version_, std::move(id)});
    if (changes_.size() > keptChanges) changes_.pop_front();
}

void Ink::addRect(const InkRect& rect) {
    rects_.push_back({{"x", rect.x}, {"y", rect.y}, {"w", rect.w}, {"h", rect.h}, {"color", rect.color}});
    bytes_ += bytesOf(rects_.back());
    changed({});
}

// The version keeps rising rather than starting over, so pages that hold older ink see a change.
void Ink::clear() {
    rects_ = nlohmann::json::array();
    strokes_ = nlohmann::json::array();
    points_ = 0;
    bytes_ = 0;
    changed({});
}

}  // namespace tablet
