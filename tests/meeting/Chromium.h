#pragma once

// A headless Chromium that the test drives over the DevTools protocol, as a meeting web page
// would use the camera. The protocol runs over the pipes --remote-debugging-pipe gives (fd 3 in,
// fd 4 out, messages ended by NUL), which needs no WebSocket client and no port. Lives on the
// thread that made it (the test's), which every call asserts.

#include "platform/base/RecordReader.h"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillory::test {

class Chromium {
public:
    struct Error {
        std::string message;
    };

    // Starts the browser with a fresh profile in `profile`; its own output goes to `logFile`.
    Chromium(const std::string& profile, const std::string& logFile);
    ~Chromium();
    Chromium(const Chromium&) = delete;
    Chromium& operator=(const Chromium&) = delete;

    // Waits until the browser answers; how long it took from the start (nothing on timeout).
    std::optional<std::chrono::milliseconds> waitUntilReady(std::chrono::milliseconds timeout);

    // A protocol call and its result, or the error (its own, a timeout, a browser that is gone).
    // With `session`, the call goes to that page.
    nlohmann::json call(const std::string& method, const nlohmann::json& params, std::chrono::milliseconds timeout,
                        const std::string& session = {}, Error* error = nullptr);

    // Opens `url` in a new page and attaches to it: the page's session, empty on failure.
    std::string openPage(const std::string& url, std::chrono::milliseconds timeout);

    // Evaluates `expression` in the page (awaiting a promise) and returns its value; a thrown
    // error or a timeout comes back in `error`.
    nlohmann::json evaluate(const std::string& session, const std::string& expression,
                            std::chrono::milliseconds timeout, Error& error);

private:
    bool send(const nlohmann::json& message);
    // The next whole message, or nothing by `deadline`.
    std::optional<nlohmann::json> receive(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int commands_ = -1;   // our end of the browser's fd 3
    platform::RecordReader responses_;  // our end of the browser's fd 4
    int nextId_ = 1;
    std::chrono::steady_clock::time_point started_;
    std::thread::id owner_ = std::this_thread::get_id();
};

// The RGBA pixels of a frame as a page drew it on a canvas.
struct CanvasFrame {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
    struct Pixel {
        int r, g, b, a;
    };
    Pixel at(int x, int y) const;
};

std::vector<std::uint8_t> decodeBase64(const std::string& text);

}  // namespace quillory::test
