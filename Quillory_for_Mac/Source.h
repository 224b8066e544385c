#pragma once

#include <cstdint>
#include <string>

// One choice in the picker: a window or a display, by the screen-capture service's identifier.
struct Source {
    struct Kind {
        enum class Case { window, display };
        Case kind = Case::window;
        std::uint32_t id = 0;

        static Kind window(std::uint32_t id) { return {Case::window, id}; }
        static Kind display(std::uint32_t id) { return {Case::display, id}; }
        bool operator==(const Kind&) const = default;
    };

    Kind kind;
    std::string title;

    // "w" or "d" followed by the identifier in decimal; the title plays no part in it.
    std::string id() const {
        // Appended rather than concatenated: GCC 12 at -O3 sees a false overlap in `"w" + string`.
        std::string text(1, kind.kind == Kind::Case::window ? 'w' : 'd');
        text += std::to_string(kind.id);
        return text;
    }
    bool operator==(const Source&) const = default;
};
