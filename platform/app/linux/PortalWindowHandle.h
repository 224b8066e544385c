#pragma once

#include <memory>
#include <mutex>
#include <string>

class QWindow;

namespace platform::app {

// How the desktop's portals know one of our windows, so that a portal's dialog belongs to it:
// "wayland:" and the handle the compositor exports it by (xdg-foreign), or "x11:" and its window
// id in hex. Made and given its window on the main thread; read from any thread.
class PortalWindowHandle {
public:
    PortalWindowHandle();
    ~PortalWindowHandle();
    PortalWindowHandle(const PortalWindowHandle&) = delete;
    PortalWindowHandle& operator=(const PortalWindowHandle&) = delete;

    // The window whose handle this is, exported as soon as it is shown; it must outlive this.
    void setWindow(QWindow* window);
    // "" while the window has none (not shown yet, or a compositor that exports nothing).
    std::string handle() const;

private:
    void exportWindow(QWindow* window);

    struct Export;
    std::unique_ptr<Export> export_;  // main thread
    mutable std::mutex mutex_;
    std::string handle_;
};

}  // namespace platform::app
