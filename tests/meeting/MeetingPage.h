#pragma once

// The meeting page (meeting.html) in a headless Chromium: opens a camera by its label and hands
// back the frames it draws on its canvas. One per test program: the browser is the heavy part.
// Lives on the test's thread, as its browser does.

#include "Chromium.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace quillory::test {

class MeetingPage {
public:
    // Starts the browser with a profile in the sandbox and opens the page; `error` says why not.
    MeetingPage();

    const std::string& error() const { return error_; }
    // From the browser's start until it answered.
    std::chrono::milliseconds startup() const { return startup_; }

    // Opens the camera once the page lists it; what the page saw:
    // {"opened": bool, "labels": [...], "settings": {...}}.
    nlohmann::json openCamera(const std::string& label);
    // The next frame the page shows, drawn on its canvas.
    std::optional<CanvasFrame> grab();
    void closeCamera();

    // The value of `expression` in the page; a failure is a test failure.
    nlohmann::json run(const std::string& expression, std::chrono::milliseconds timeout);

private:
    std::unique_ptr<Chromium> browser_;
    std::string session_;
    std::string error_;
    std::chrono::milliseconds startup_{0};
};

}  // namespace quillory::test
