// The installed app on a headless Wayland desktop (isolated.sh --sway), sharing the monitor to the
// tablet stand-in through the desktop's screen-cast portal: a native Wayland client, the portal
// backend picked by itself, and a second start that needs no dialog.
#include "X11TestSupport.h"
#include "platform/base/ChildProcess.h"
#include "platform/graphics/Graphics.h"
#include "tools/tablet/testing/StandIn.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::ChildProcess;
using tablet::testing::StandIn;
using x11test::at;
using x11test::looksLike;

namespace {

const fs::path sandbox = std::getenv("QUILLORY_SANDBOX");

int dialogs() {
    std::ifstream log(sandbox / "chooser.log");
    int lines = 0;
    for (std::string line; std::getline(log, line);) ++lines;
    return lines;
}

// The events after the first one that starts with `prefix`.
std::vector<std::string> after(const std::vector<std::string>& lines, const std::string& prefix) {
    auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    return it == lines.end() ? std::vector<std::string>{} : std::vector<std::string>(it + 1, lines.end());
}

std::size_t pictures(const std::vector<std::string>& lines) {
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("picture ", 0) == 0; });
}

// One run of the installed app with `settings`, until the stand-in has `count` pictures of `source`.
struct AppRun {
    StandIn tablet{{"--save", (sandbox / "received.jpg").string()}};
    std::unique_ptr<ChildProcess> app;

    AppRun(const fs::path& prefix, const std::string& settings) {
        fs::create_directories(sandbox / "config");
        std::ofstream(sandbox / "config" / "com.norvash.pellux.mac.conf")
            << "[General]\naddress=" << tablet.address() << "\ntestPattern=true\n"
            << settings;
        app = std::make_unique<ChildProcess>(std::vector<std::string>{(prefix / "bin" / "Quillory_for_Mac").string()});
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
};

}  // namespace

TEST(WaylandApp, TheInstalledAppSharesTheMonitorAndLaterStartsNeedNoDialog) {
    const fs::path prefix = sandbox / "prefix";
    const std::string install = "cmake --install '" + std::string(std::getenv("QUILLORY_BUILD_DIR")) + "' --prefix '" +
                                prefix.string() + "' >/dev/null";
    ASSERT_EQ(std::system(install.c_str()), 0);
    const int before = dialogs();
    {
        AppRun run(prefix, "");
        // The first listing offers only the desktop's dialog: the panel picks it and the share
        // switches from the test pattern to the monitor the dialog granted, which the iPad hears.
        ASSERT_TRUE(run.picturesOf("Whole screen", 3)) << run.transcript();
        const auto lines = run.tablet.lines();
        const auto events = after(lines, "open id=1");
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front().rfind("hello id=1", 0), 0u) << events.front();
        for (const auto& line : after(lines, "source id=1")) {
            if (line.rfind("picture ", 0) != 0) continue;
            const auto f = StandIn::fields(line);
            EXPECT_EQ(f.at("width"), "1280");
            EXPECT_EQ(f.at("height"), "720");
        }
        EXPECT_EQ(dialogs(), before + 1);
        // The dialog was asked for as our window's: the compositor's handle of it, exported by us.
        std::ifstream log(sandbox / "portal-wlr.log");
        std::string parent;
        for (std::string line; std::getline(log, line);)
            if (auto at = line.find("parent_window: "); at != std::string::npos) parent = line.substr(at + 15);
        EXPECT_EQ(parent.rfind("wayland:", 0), 0u) << parent;
        EXPECT_GT(parent.size(), std::string("wayland:").size());
        // The marker window floats above the app's own panel, which sway tiles over the background.
        std::ifstream file(sandbox / "received.jpg", std::ios::binary);
        const std::vector<std::uint8_t> jpeg((std::istreambuf_iterator<char>(file)), {});
        auto image = platform::graphics::decodeJPEG(jpeg);
        ASSERT_TRUE(image);
        EXPECT_TRUE(looksLike(at(*image, 266, 166), 0xffd000));
    }
    std::ifstream settings(sandbox / "config" / "com.norvash.pellux.mac.conf");
    std::string token;
    for (std::string line; std::getline(settings, line);)
        if (line.rfind("screenCastRestoreToken=", 0) == 0) token = line;
    ASSERT_FALSE(token.empty());

    // Without a stored choice the panel picks the first entry, now the grant: no dialog.
    AppRun again(prefix, token + "\n");
    ASSERT_TRUE(again.picturesOf("Whole screen", 3)) << again.transcript();
    EXPECT_EQ(dialogs(), before + 1);
}
