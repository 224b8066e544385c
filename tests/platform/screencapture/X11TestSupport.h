#pragma once

// Test windows of other processes and checks on pictures, for the tests on a real X display.
#include "platform/graphics/Graphics.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace x11test {

using namespace std::chrono_literals;

// A test window in a process of its own, closed when this goes.
class WindowProcess {
public:
    explicit WindowProcess(std::vector<std::string> args) {
        int in[2], out[2];
        // Close-on-exec, so that later test windows do not keep this one's input open.
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        args.insert(args.begin(), TEST_WINDOW_PATH);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, TEST_WINDOW_PATH, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = fdopen(in[1], "w");
        output_ = fdopen(out[0], "r");
        window = std::uint32_t(std::stoul(line()));
    }
    ~WindowProcess() { close(); }

    void send(const std::string& command) {
        std::fprintf(input_, "%s\n", command.c_str());
        std::fflush(input_);
        EXPECT_EQ(line(), "ok");
    }
    void close() {
        if (!pid_) return;
        std::fclose(input_);
        std::fclose(output_);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = 0;
    }

    std::uint32_t window = 0;

private:
    std::string line() {
        char buffer[64] = {};
        if (!std::fgets(buffer, sizeof buffer, output_)) return {};
        std::string s(buffer);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    pid_t pid_ = 0;
    FILE* input_ = nullptr;
    FILE* output_ = nullptr;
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
