/*
 * Drives the meeting page in a headless Chromium through JavaScript expressions evaluated in one
 * page session. The constructor starts the browser, opens the page and waits for its script; later
 * calls go through run and reuse that session. A caller checks error() first, since an empty error
 * is the only sign that the session is usable.
 */
#include "MeetingPage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace std::chrono_literals;

namespace quillory::test {

namespace {

std::string sandboxPath(const std::string& name) {
    // Unset gives a null pointer, which std::string must not be built from, hence the fallback.
    const char* sandbox = std::getenv("QUILLORY_SANDBOX");
    return std::string(sandbox ? sandbox : "/tmp") + "/" + name;
}

}  // namespace

MeetingPage::MeetingPage()
    : browser_(std::make_unique<Chromium>(sandboxPath("chromium-profile"), sandboxPath("chromium.log"))) {
    const auto ready = browser_->waitUntilReady(60s);
    if (!ready) {
        error_ = "chromium did not answer within 60 s (its log: " + sandboxPath("chromium.log") + ")";
        return;
    }
    startup_ = *ready;
    // The literals join at compile time, so MEETING_PAGE must be a quoted absolute path.
    session_ = browser_->openPage("file://" MEETING_PAGE, 30s);
    if (session_.empty()) {
        error_ = "chromium did not open the meeting page";
        return;
    }
    // The page's script has run once its functions exist.
    Chromium::Error failure;
    // Asks evaluate directly, because run would record a test failure for each try made too early.
    // The pauses alone add up to 10 s.
    for (int i = 0; i < 100; ++i) {
        if (browser_->evaluate(session_, "typeof openCamera", 5s, failure) == "function") return;
        std::this_thread::sleep_for(100ms);
    }
    error_ = "the meeting page's script did not run";
}

nlohmann::json MeetingPage::run(const std::string& expression, std::chrono::milliseconds timeout) {
    Chromium::Error failure;
    auto value = browser_->evaluate(session_, expression, timeout, failure);
    // Not fatal: the value is still returned, so callers check its type.
    EXPECT_EQ(failure.message, "") << "in the page: " << expression;
    return value;
}

nlohmann::json MeetingPage::openCamera(const std::string& label) {
    // Each of the page's waits (the list, the grant and its one retry, the first frame) has 15 s of its own.
    auto opened = run("openCamera(" + nlohmann::json(label).dump() + ", 15000)", 75s);
    // value() throws on anything but an object.
    if (!opened.is_object()) return {{"opened", false}};
    if (opened.value("retried", nlohmann::json()).is_string())
        std::printf("chromium did not start the camera at the first try (%s); the second try opened it\n",
                    opened["retried"].get<std::string>().c_str());
    return opened;
}

std::optional<CanvasFrame> MeetingPage::grab() {
    auto value = run("grabFrame(10000)", 15s);
    if (!value.is_object()) return std::nullopt;
    CanvasFrame frame{value.value("width", 0), value.value("height", 0),
                      decodeBase64(value.value("rgba", std::string()))};
    // 1280 × 720 needs exactly 3,686,400 bytes, four per pixel.
    if (frame.width <= 0 || frame.rgba.size() != std::size_t(frame.width) * std::size_t(frame.height) * 4)
        return std::nullopt;
    return frame;
}

void MeetingPage::closeCamera() { run("closeCamera()", 10s); }

}  // namespace quillory::test
