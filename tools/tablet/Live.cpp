/*
 * Turns the tablet's state into the text messages of the live socket, and a page's text messages
 * into edits of the ink. It keeps no state of its own: the caller remembers which ink version a
 * page has and tells the watchers after an edit.
 */
#include "Live.h"

namespace tablet::live {

// Both forms carry the ink's current version, not the one passed in, so it is what the caller
// should remember as sent.
std::string inkMessage(const Ink& ink, std::uint64_t version) {
    if (const auto ids = ink.strokesPutSince(version)) {
        return nlohmann::json{{"type", "strokes"}, {"version", ink.version()}, {"strokes", ink.strokes(*ids)}}.dump();
    }
    auto message = ink.document();
    message["type"] = "ink";
    return message.dump();
}

std::string stateMessage(const Tablet& tablet) {
    // The name as kept may end inside a character; the page gets valid UTF-8.
    return nlohmann::json{{"type", "state"}, {"pictures", tablet.pictures}, {"name", tablet.name}}
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool apply(Ink& ink, const std::string& message) {
    if (message.size() > maxMessageBytes) return false;
    // With exceptions off, bad JSON gives a discarded value, which fails is_object() like any
    // other non-object.
    const auto parsed = nlohmann::json::parse(message, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("type") || !parsed["type"].is_string()) return false;
    const auto& type = parsed["type"].get_ref<const std::string&>();
    if (type == "stroke") return parsed.contains("stroke") && ink.putStroke(parsed["stroke"]);
    if (type == "remove") {
        return parsed.contains("id") && parsed["id"].is_string() &&
               ink.removeStroke(parsed["id"].get_ref<const std::string&>());
    }
    if (type == "clear") {
        ink.clear();
        return true;
    }
    return false;
}

}  // namespace tablet::live
