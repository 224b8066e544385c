#pragma once

#include "platform/screencapture/ScreenCapture.h"

#include <memory>
#include <optional>
#include <string>

namespace platform::screencapture {

struct X11Options {
    // The X display to use; none: $DISPLAY.
    std::optional<std::string> displayName;
    // This application's identifier: its own windows (found by process) carry it as owner, so that
    // the listing and the display filter can leave them out whatever their WM_CLASS says.
    std::optional<std::string> ownBundleIdentifier;
    // The process whose windows are this application's own; none: this process.
    std::optional<int> ownProcessID;
};

// The screen-capture service of an X11 desktop. Screen recording is always allowed there.
std::shared_ptr<Service> makeX11Service(X11Options options = {});

}  // namespace platform::screencapture
