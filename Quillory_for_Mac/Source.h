#pragma once

#include <cstdint>
#include <string>

// One choice in the picker: a window or a display, by the screen-capture service's identifier, or
// a share the desktop decides (its own dialog, or again what was granted last).
struct Source {
    struct Kind {
        enum class Case { window, display, askTheDesktop, lastGrant };
        Case kind = Case::window;
        std::uint32_t id = 0;  // windows and displays only

        static Kind window(std::uint32_t id) { return {Case::window, id}; }
        static Kind display(std::uint32_t id) { return {Case::display, id}; }
        static Kind askTheDesktop() { return {Case::askTheDesktop, 0}; }
        static Kind lastGrant() { return {Case::lastGrant, 0}; }
        bool operator==(const Kind&) const = default;
    };

    Kind kind;
    std::string title;

    // "w" or "d" followed by the identifier in decimal, "ask" or "last"; the title plays no part in it.
    std::string id() const {
        switch (kind.kind) {
        case Kind::Case::askTheDesktop: return "ask";
        case Kind::Case::lastGrant: return "last";
        case Kind::Case::window:
        case Kind::Case::display: break;
        }
        // Appended rather than concatenated: GCC 12 at -O3 sees a false overlap in `"w" + string`.
        std::string text(1, kind.kind == Kind::Case::window ? 'w' : 'd');
        text += std::to_string(kind.id);
        return text;
    }
    // Whether a kept choice names this source: its id, or the id the desktop's shares were kept
    // under before they were kinds of their own ("w1" the dialog, "w2" the last grant).
    bool isNamedBy(const std::string& stored) const {
        if (stored == id()) return true;
        if (kind.kind == Kind::Case::askTheDesktop) return stored == "w1";
        if (kind.kind == Kind::Case::lastGrant) return stored == "w2";
        return false;
    }
    bool operator==(const Source&) const = default;
};
