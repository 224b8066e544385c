/*
 * Finds an application's display name for a window class by indexing the installed .desktop files
 * in two maps. A lookup first rebuilds both maps if they were never loaded or are over ten seconds
 * old, then tries the declared window class before the file name. Keys and queries are lowered
 * alike, so case does not matter. Nothing here locks, so calls on one object must not overlap.
 */
#include "platform/screencapture/x11/DesktopEntries.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace platform::screencapture::x11 {

namespace {

// The lambda takes unsigned char because tolower is undefined for negative values, which bytes
// above 127 can be as plain char.
std::string lowered(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The order is the precedence: the user's own directory, then the system's as listed. An empty
// variable counts as unset.
std::vector<std::filesystem::path> applicationDirectories() {
    std::vector<std::filesystem::path> dirs;
    const char* home = std::getenv("HOME");
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome && *dataHome) dirs.emplace_back(dataHome);
    else if (home) dirs.emplace_back(std::filesystem::path(home) / ".local/share");
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    std::stringstream list(dataDirs && *dataDirs ? dataDirs : "/usr/local/share:/usr/share");
    for (std::string dir; std::getline(list, dir, ':');)
        if (!dir.empty()) dirs.emplace_back(dir);
    for (auto& dir : dirs) dir /= "applications";
    return dirs;
}

}  // namespace

std::optional<std::string> DesktopEntries::nameForClass(const std::string& windowClass) {
    const auto now = std::chrono::steady_clock::now();
    if (!loaded_ || now - *loaded_ > std::chrono::seconds(10)) {
        reload();
        loaded_ = now;
    }
    const auto key = lowered(windowClass);
    if (auto it = byWMClass_.find(key); it != byWMClass_.end()) return it->second;
    if (auto it = byFileName_.find(key); it != byFileName_.end()) return it->second;
    return std::nullopt;
}

void DesktopEntries::reload() {
    byWMClass_.clear();
    byFileName_.clear();
    for (const auto& dir : applicationDirectories()) {
        // With an error code, a missing or unreadable directory ends its loop instead of throwing.
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            const auto& path = it->path();
            if (path.extension() != ".desktop") continue;
            std::ifstream file(path);
            std::string line, name, wmClass;
            bool inEntry = false;
            while (std::getline(file, line)) {
                if (!line.empty() && line[0] == '[') {
                    // Other groups, such as desktop actions, have Name= lines of their own that
                    // would overwrite the application's.
                    inEntry = line == "[Desktop Entry]";
                    continue;
                }
                if (!inEntry) continue;
                // The "=" in the prefix keeps translated keys such as Name[de]= out.
                if (line.rfind("Name=", 0) == 0) name = line.substr(5);
                else if (line.rfind("StartupWMClass=", 0) == 0) wmClass = line.substr(15);
            }
            if (name.empty()) continue;
            // Earlier directories take precedence, as the desktop's own lookup does.
            if (!wmClass.empty()) byWMClass_.emplace(lowered(wmClass), name);
            // Filed for every named entry, so one without StartupWMClass can still be found:
            // org.example.Editor.desktop gets the key org.example.editor.
            byFileName_.emplace(lowered(path.stem().string()), name);
        }
    }
}

}  // namespace platform::screencapture::x11
