// The desktop's settings app stands in for the System Settings pages the app links to: which
// program runs for which page on which desktop, and no button where there is none.
#include "platform/app/linux/QtApp.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using platform::app::Workspace;

namespace {

// Programs on a PATH of their own that write their name and arguments to a file.
struct FakeDesktop {
    fs::path bin = fs::path(std::getenv("QUILLORY_SANDBOX")) / "fake-bin";
    fs::path log = fs::path(std::getenv("QUILLORY_SANDBOX")) / "ran.txt";

    FakeDesktop(const std::string& desktop, const std::vector<std::string>& programs) {
        fs::remove_all(bin);
        fs::remove(log);
        fs::create_directories(bin);
        for (const auto& program : programs) {
            const auto path = bin / program;
            std::ofstream(path) << "#!/bin/sh\necho \"${0##*/} $*\" >> '" << log.string() << "'\n";
            fs::permissions(path, fs::perms::owner_all);
        }
        setenv("PATH", bin.c_str(), 1);
        setenv("XDG_CURRENT_DESKTOP", desktop.c_str(), 1);
    }

    // What ran, once something has.
    std::string ran() const {
        for (int i = 0; i < 1000 && !fs::exists(log); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(log);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

}  // namespace

TEST(DesktopWorkspace, OpensTheDesktopsSettingsAppAtTheNearestPage) {
    int argc = 1;
    char name[] = "app_workspace_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    const std::string oldPath = std::getenv("PATH");

    struct Case {
        const char* desktop;
        std::vector<std::string> programs;
        const char* url;
        const char* ran;  // nullptr: nothing to open, and no button
    };
    const Case cases[] = {
        {"GNOME", {"gnome-control-center"}, Workspace::cameraExtensionSettings, "gnome-control-center applications\n"},
        {"ubuntu:GNOME",
         {"gnome-control-center"},
         Workspace::screenRecordingSettings,
         "gnome-control-center privacy\n"},
        {"KDE", {"systemsettings"}, Workspace::cameraExtensionSettings, "systemsettings kcm_autostart\n"},
        {"KDE", {"systemsettings5"}, Workspace::cameraExtensionSettings, "systemsettings5 kcm_autostart\n"},
        {"KDE", {"systemsettings"}, Workspace::screenRecordingSettings, nullptr},
        {"GNOME", {}, Workspace::cameraExtensionSettings, nullptr},  // the settings app is not installed
        {"XFCE", {"gnome-control-center", "systemsettings"}, Workspace::cameraExtensionSettings, nullptr},
        {"", {}, Workspace::cameraExtensionSettings, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.desktop) + " " + c.url);
        FakeDesktop desktop(c.desktop, c.programs);
        auto workspace = platform::app::makeWorkspace();
        EXPECT_EQ(workspace->canOpenURL(c.url), c.ran != nullptr);
        EXPECT_EQ(workspace->openURL(c.url), c.ran != nullptr);
        if (c.ran)
            EXPECT_EQ(desktop.ran(), c.ran);
        else
            EXPECT_FALSE(fs::exists(desktop.log));
    }
    // Other addresses are the desktop's handler's, whatever it makes of them.
    EXPECT_TRUE(platform::app::makeWorkspace()->canOpenURL("https://example.org/help"));
    setenv("PATH", oldPath.c_str(), 1);
}
