#pragma once

// The installed app started on a headless Wayland desktop (isolated.sh --sway or --gnome), sharing
// to the tablet stand-in, and what the desktop's dialog and the stand-in saw of it.
#include "X11TestSupport.h"
#include "platform/base/ChildProcess.h"
#include "platform/graphics/Graphics.h"
#include "tools/tablet/testing/StandIn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace waylandapp {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline const fs::path sandbox = std::getenv("QUILLORY_SANDBOX");

// How often the desktop's dialog ran.
inline int dialogs() {
    std::ifstream log(sandbox / "chooser.log");
    int lines = 0;
    for (std::string line; std::getline(log, line);) ++lines;
    return lines;
}

// The events after the first one that starts with `prefix`.
inline std::vector<std::string> after(const std::vector<std::string>& lines, const std::string& prefix) {
    auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    return it == lines.end() ? std::vector<std::string>{} : std::vector<std::string>(it + 1, lines.end());
}

inline std::size_t pictures(const std::vector<std::string>& lines) {
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("picture ", 0) == 0; });
}

// The app installed once per test program, under the sandbox.
inline fs::path installedApp() {
    static const fs::path prefix = [] {
        const fs::path p = sandbox / "prefix";
        const std::string install = "cmake --install '" + std::string(std::getenv("QUILLORY_BUILD_DIR")) +
                                    "' --prefix '" + p.string() + "' >/dev/null";
        EXPECT_EQ(std::system(install.c_str()), 0);
        return p;
    }();
    return prefix;
}

// The restore token the app stored, as its settings line.
inline std::string storedTokenLine() {
    std::ifstream settings(sandbox / "config" / "com.norvash.pellux.mac.conf");
    for (std::string line; std::getline(settings, line);)
        if (line.rfind("screenCastRestoreToken=", 0) == 0) return line;
    return {};
}

// One run of the installed app with `settings`, until the stand-in has `count` pictures of `source`.
struct AppRun {
    tablet::testing::StandIn tablet{{"--save", (sandbox / "received.jpg").string()}};
    std::unique_ptr<platform::ChildProcess> app;

    explicit AppRun(const std::string& settings) {
        const fs::path prefix = installedApp();
        fs::create_directories(sandbox / "config");
        std::ofstream(sandbox / "config" / "com.norvash.pellux.mac.conf")
            << "[General]\naddress=" << tablet.address() << "\ntestPattern=true\n"
            << settings;
        app = std::make_unique<platform::ChildProcess>(
            std::vector<std::string>{(prefix / "bin" / "Quillory_for_Mac").string()});
    }
    ~AppRun() { app->stop(); }

    std::string transcript() {
        std::string text = app->errors() + "\n";
        for (const auto& line : tablet.lines())
            if (line.rfind("picture ", 0) != 0) text += line + "\n";
        return text;
    }
    bool picturesOf(const std::string& source, std::size_t count) {
        return tablet.waitFor([&](const std::vector<std::string>&
                                      lines) { return pictures(after(lines, "source id=1 name=" + source)) >= count; },
                              60s);
    }
    // The name the stand-in heard for what replaced the test pattern, once `count` pictures of it
    // came; empty if they did not.
    std::string shared(std::size_t count) {
        std::string name;
        tablet.waitFor(
            [&](const std::vector<std::string>& lines) {
                for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
                    if (it->rfind("source id=1 name=", 0) != 0) continue;
                    name = it->substr(std::string("source id=1 name=").size());
                    return pictures(std::vector<std::string>(it.base(), lines.end())) >= count;
                }
                return false;
            },
            60s);
        const bool came = !name.empty() && picturesOf(name, count);
        return came ? name : std::string();
    }
    // The last picture the stand-in received.
    std::optional<platform::graphics::DecodedImage> received() {
        std::ifstream file(sandbox / "received.jpg", std::ios::binary);
        const std::vector<std::uint8_t> jpeg((std::istreambuf_iterator<char>(file)), {});
        return platform::graphics::decodeJPEG(jpeg);
    }
};

// A file whose presence the desktop fixture watches; gone again with this object.
struct Flag {
    Flag(const char* name, const std::string& content = {}) : path(sandbox / name) { std::ofstream{path} << content; }
    ~Flag() { fs::remove(path); }
    fs::path path;
};

// The last picture, once the stand-in has a whole one on disk.
inline platform::graphics::DecodedImage lastPicture(AppRun& run) {
    std::optional<platform::graphics::DecodedImage> image;
    EXPECT_TRUE(x11test::eventually([&] { return (image = run.received()).has_value(); }, 10s));
    return image.value_or(platform::graphics::DecodedImage{});
}

// Every picture since the source named `source` was 1280 × 720.
inline void expectPictureSize(AppRun& run, const std::string& source) {
    for (const auto& line : after(run.tablet.lines(), "source id=1 name=" + source)) {
        if (line.rfind("picture ", 0) != 0) continue;
        const auto f = tablet::testing::StandIn::fields(line);
        EXPECT_EQ(f.at("width"), "1280");
        EXPECT_EQ(f.at("height"), "720");
    }
}

// The desktops' marker window, #ffd000 400 × 300, shared alone: fitted into 1280 × 720 it fills
// 960 × 720 in the middle, with black bars on both sides.
constexpr std::uint32_t marker = 0xffd000;
inline void expectMarkerWindowFills(const platform::graphics::DecodedImage& image) {
    using x11test::at;
    using x11test::looksLike;
    ASSERT_EQ(image.width, 1280);
    ASSERT_EQ(image.height, 720);
    EXPECT_TRUE(looksLike(at(image, 640, 360), marker));
    EXPECT_TRUE(looksLike(at(image, 170, 710), marker));
    EXPECT_TRUE(looksLike(at(image, 1110, 710), marker));
    EXPECT_TRUE(looksLike(at(image, 1110, 10), marker));
    EXPECT_TRUE(looksLike(at(image, 80, 360), 0x000000));
    EXPECT_TRUE(looksLike(at(image, 1200, 360), 0x000000));
}

// The desktop's dialog shares the marker window: its pictures show it filling its place, the iPad
// hears it named `name`, and after a restart the app shares it again without the dialog.
inline void expectMarkerWindowSharedAndRestored(const std::string& name) {
    Flag window("share-window", "quillory-marker");
    const int before = dialogs();
    {
        AppRun run("");
        const auto heard = run.shared(3);
        ASSERT_FALSE(heard.empty()) << run.transcript();
        EXPECT_EQ(heard, name);
        EXPECT_EQ(dialogs(), before + 1);
        expectPictureSize(run, heard);
        expectMarkerWindowFills(lastPicture(run));
    }
    const std::string token = storedTokenLine();
    ASSERT_FALSE(token.empty());
    AppRun again(token + "\n");
    const auto heard = again.shared(3);
    ASSERT_FALSE(heard.empty()) << again.transcript();
    EXPECT_EQ(heard, name);
    EXPECT_EQ(dialogs(), before + 1);
    expectMarkerWindowFills(lastPicture(again));
}

}  // namespace waylandapp
