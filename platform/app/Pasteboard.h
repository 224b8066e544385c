#pragma once

#include <optional>
#include <string>

namespace platform::app {

// The general pasteboard (the desktop's clipboard). Used on the main thread.
class Pasteboard {
public:
    virtual ~Pasteboard() = default;

    // The clipboard's plain text, or none when it holds no text.
    virtual std::optional<std::string> string() = 0;
};

}  // namespace platform::app
