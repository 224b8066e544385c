#pragma once

// Test windows of other processes and checks on pictures, for the tests on a real X display.
#include "platform/base/ChildProcess.h"
#include "platform/graphics/Graphics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace x11test {

using namespace std::chrono_literals;
using platform::ChildProcess;

// A test window in a process of its own, closed when this goes.
class WindowProcess {
public:
    explicit WindowProcess(std::vector<std::string> args)
        : process_(withProgram(std::move(args)), {.input = true, .ending = ChildProcess::Ending::closeInput}) {
        EXPECT_GT(process_.pid(), 0);
        window = std::uint32_t(std::stoul(line()));
    }

    void send(const std::string& command) {
        process_.writeLine(command);
        EXPECT_EQ(line(), "ok");
    }
    void close() { process_.end(); }

    std::uint32_t window = 0;

private:
    static std::vector<std::string> withProgram(std::vector<std::string> args) {
        args.insert(args.begin(), TEST_WINDOW_PATH);
        return args;
    }
    // As long as a loaded machine needs: the test's own time limit ends a hang.
    std::string line() { return process_.readLine(std::chrono::minutes(1)).value_or(""); }

    ChildProcess process_;
};

inline std::vector<std::string> windowArgs(int x, int y, int width, int height, const char* color, const char* windowClass) {
    return {"--x", std::to_string(x), "--y", std::to_string(y), "--width", std::to_string(width), "--height",
            std::to_string(height), "--color", color, "--class", windowClass};
}

inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(30ms);
    }
    return condition();
}

struct Pixel {
    int blue, green, red;
};

inline Pixel at(const platform::graphics::DecodedImage& image, int x, int y) {
    const auto* p = &image.bgra[(std::size_t(y) * image.width + x) * 4];
    return {p[0], p[1], p[2]};
}

inline bool looksLike(Pixel p, std::uint32_t rgb) {
    auto near = [](int a, int b) { return std::abs(a - b) < 40; };
    return near(p.red, int(rgb >> 16 & 0xff)) && near(p.green, int(rgb >> 8 & 0xff)) && near(p.blue, int(rgb & 0xff));
}

}  // namespace x11test
