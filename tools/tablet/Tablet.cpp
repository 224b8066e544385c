#include "Tablet.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace tablet {

void Tablet::takePicture(std::vector<std::uint8_t> picture) {
    ++pictures;
    bytes += static_cast<std::int64_t>(picture.size());
    ++pictureVersion;
    latestPicture = std::make_shared<const std::vector<std::uint8_t>>(std::move(picture));
    changed();
    if (options.save.empty()) return;
    // Written aside and renamed, so a reader never sees half a picture.
    const auto temporary = options.save + ".part";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(latestPicture->data()),
                  static_cast<std::streamsize>(latestPicture->size()));
        if (!out) {
            say("cannot write " + temporary);
            return;
        }
    }
    std::error_code error;
    std::filesystem::rename(temporary, options.save, error);
    if (error) say("cannot save " + options.save + ": " + error.message());
}

void Tablet::watch(std::weak_ptr<Watcher> watcher) { watchers_.push_back(std::move(watcher)); }

void Tablet::changed() {
    std::erase_if(watchers_, [](const auto& watcher) { return watcher.expired(); });
    // A watcher told may come or go; the ones told are those there now.
    const auto now = watchers_;
    for (const auto& weak : now) {
        if (auto watcher = weak.lock()) watcher->changed();
    }
}

namespace {

// The longest prefix of `text` within `maxBytes` that ends on a UTF-8 character boundary.
std::size_t cut(const std::string& text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text.size();
    // With "abc€" and a limit of 4, byte 4 is inside the three-byte sign, so the end steps back to
    // 3 and "abc" is kept.
    std::size_t end = maxBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return end;
}

// The code point of the bidirectional control that starts at `text[i]`, or 0. A terminal or a log
// viewer would reorder the rest of the line after one.
unsigned bidiControlAt(const std::string& text, std::size_t i, std::size_t end) {
    const auto byte = [&](std::size_t k) { return i + k < end ? static_cast<unsigned char>(text[i + k]) : 0u; };
    if (byte(0) == 0xD8 && byte(1) == 0x9C) return 0x061C;
    if (byte(0) != 0xE2) return 0;
    const unsigned point = 0x2000u | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
    if ((byte(1) & 0xC0) != 0x80 || (byte(2) & 0xC0) != 0x80) return 0;
    const bool control = point == 0x200E || point == 0x200F || (point >= 0x202A && point <= 0x202E) ||
                         (point >= 0x2066 && point <= 0x2069);
    return control ? point : 0;
}

}  // namespace

void Tablet::setName(const std::string& value) { name = value.substr(0, cut(value, maxNameBytes)); }

std::string printable(const std::string& text, std::size_t maxBytes) {
    const auto kept = cut(text, maxBytes);
    std::string out;
    out.reserve(kept + 8);
    for (std::size_t i = 0; i < kept; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (const auto bidi = bidiControlAt(text, i, kept)) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", bidi);
            out += escaped;
            i += bidi == 0x061C ? 1 : 2;
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (kept < text.size()) out += "\u2026";
    return out;
}

void Tablet::say(const std::string& line) const {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    // Without the flush, a parent reading through a pipe would get lines late, in blocks.
    std::fflush(stdout);
}

void Tablet::event(const std::string& line) const {
    if (options.events) say(line);
}

}  // namespace tablet
