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

void Tablet::say(const std::string& line) const {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void Tablet::event(const std::string& line) const {
    if (options.events) say(line);
}

}  // namespace tablet
