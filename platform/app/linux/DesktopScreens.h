#pragma once

#include <memory>
#include <mutex>
#include <vector>

class QObject;

namespace platform::app {

// The desktop's monitors as the toolkit lists them, in its order, kept up to date on the main
// thread and read from any: where on the desktop each lies, in the desktop's own coordinates.
class DesktopScreens {
public:
    struct Area {
        int x = 0, y = 0, width = 0, height = 0;
        bool operator==(const Area&) const = default;
    };

    DesktopScreens();
    ~DesktopScreens();
    DesktopScreens(const DesktopScreens&) = delete;
    DesktopScreens& operator=(const DesktopScreens&) = delete;

    // Main thread: starts following the toolkit's screens; the application must exist.
    void watch();
    std::vector<Area> areas() const;

private:
    void update();

    std::unique_ptr<QObject> context_;  // the toolkit's signals reach this only while it lives
    mutable std::mutex mutex_;
    std::vector<Area> areas_;
};

}  // namespace platform::app
