#pragma once

#include <string>

namespace platform::app {

// The shared workspace: opens addresses with the desktop's handler. Used on the main thread.
class Workspace {
public:
    // The System Settings pages the app links to, by the addresses the app knows them by.
    static constexpr const char* screenRecordingSettings =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
    static constexpr const char* cameraExtensionSettings =
        "x-apple.systempreferences:com.apple.LoginItems-Settings.extension";

    virtual ~Workspace() = default;

    // Whether something was opened; a settings page the desktop has no counterpart for opens nothing.
    virtual bool openURL(const std::string& url) = 0;
    // Whether openURL has somewhere to take `url`: a button that would open nothing is not shown.
    virtual bool canOpenURL(const std::string& url) const = 0;
};

}  // namespace platform::app
