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
    // A page kept up to date by a push: told after every change to the ink or the picture.
    class Watcher {
    public:
        virtual ~Watcher() = default;
        virtual void changed() = 0;
    };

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
    // The shared source's name as the app sent it, cut to a sane length.
    void setName(const std::string& value);

    // Watchers are held weakly and forgotten once gone.
    void watch(std::weak_ptr<Watcher> watcher);
    // Tells every watcher still there; called after each change to the ink.
    void changed();

    // A line for people, always printed.
    void say(const std::string& line) const;
    // A line for tests, printed with --events.
    void event(const std::string& line) const;

private:
    std::vector<std::weak_ptr<Watcher>> watchers_;
};

// Longest name kept, in bytes: a window title is far shorter.
constexpr std::size_t maxNameBytes = 1024;

// `text` cut to at most `maxBytes` (at a character boundary) with control characters and
// backslashes escaped, so that what a peer sends prints as one line of bounded length.
std::string printable(const std::string& text, std::size_t maxBytes = maxNameBytes);

}  // namespace tablet
