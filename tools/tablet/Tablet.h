#pragma once

#include "Ink.h"
#include "Options.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tablet {

// What the stand-in knows: its key, the ink, the latest picture and the counts it prints.
// Everything runs on the one thread of the process's io_context.
class Tablet {
public:
    Tablet(Options options, std::string key) : options(std::move(options)), key(std::move(key)) {}

    const Options options;
    const std::string key;
    Ink ink;

    std::shared_ptr<const std::vector<std::uint8_t>> latestPicture;
    std::uint64_t pictureVersion = 0;
    std::string name;
    std::int64_t pictures = 0;
    std::int64_t bytes = 0;
    int connections = 0;

    // A valid picture: kept as the latest (and saved with --save).
    void takePicture(std::vector<std::uint8_t> picture);

    // A line for people, always printed.
    void say(const std::string& line) const;
    // A line for tests, printed with --events.
    void event(const std::string& line) const;
};

}  // namespace tablet
