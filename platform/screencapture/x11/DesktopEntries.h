#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace platform::screencapture::x11 {

// Application names from the installed .desktop files, found by a window's WM_CLASS class:
// StartupWMClass first, then the file's name. Re-read when older than a few seconds.
class DesktopEntries {
public:
    std::optional<std::string> nameForClass(const std::string& windowClass);

private:
    void reload();
    std::map<std::string, std::string> byWMClass_;
    std::map<std::string, std::string> byFileName_;
    std::optional<std::chrono::steady_clock::time_point> loaded_;
};

}  // namespace platform::screencapture::x11
