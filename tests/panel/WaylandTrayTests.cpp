// The tray icon on a Wayland desktop, where a window cannot be placed next to the icon: the app as
// a native Wayland client on the headless sway desktop (isolated.sh --sway), its icon in a real
// StatusNotifier tray (waybar's), activated as the tray does on a click.
#include "platform/base/ChildProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

using namespace std::chrono_literals;
using platform::ChildProcess;

namespace {

std::string output(const std::string& command) {
    FILE* out = ::popen((command + " 2>/dev/null").c_str(), "r");
    std::string text;
    for (int c; (c = std::fgetc(out)) != EOF;) text += char(c);
    ::pclose(out);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// The desktop's windows named "Quillory for Mac": how many are shown.
int panelsShown() {
    return std::stoi(
        output("swaymsg -t get_tree | /usr/bin/python3 -c '\n"
               "import json, sys\n"
               "def walk(n):\n"
               "    own = int(n.get(\"name\") == \"Quillory for Mac\" and bool(n.get(\"visible\")))\n"
               "    return own + sum(walk(c) for c in n.get(\"nodes\", []) + n.get(\"floating_nodes\", []))\n"
               "print(walk(json.load(sys.stdin)))'"));
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

const std::string watcher =
    "--dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher "
    "--method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems";

}  // namespace

TEST(WaylandTray, TheIconBringsTheOneWindow) {
    const std::string build = std::getenv("QUILLORY_BUILD_DIR");
    const std::string config = std::string(std::getenv("QUILLORY_SANDBOX")) + "/waybar.json";
    ASSERT_EQ(std::system(
                  ("printf '%s' '{\"layer\": \"top\", \"height\": 30, \"modules-left\": [\"tray\"]}' > " + config)
                      .c_str()),
              0);
    ChildProcess::Options quiet;
    quiet.discardStderr = true;
    ChildProcess tray({"waybar", "-c", config}, quiet);
    ASSERT_TRUE(waitFor([] { return output("gdbus call --session " + watcher).rfind("(", 0) == 0; }))
        << "the tray never came up";

    ChildProcess::Options wayland;
    wayland.environment = {{"QT_QPA_PLATFORM", "wayland"}};
    wayland.discardStderr = true;
    ChildProcess app({build + "/Quillory_for_Mac/entry/Quillory_for_Mac"}, wayland);
    ASSERT_TRUE(waitFor([] { return panelsShown() == 1; })) << "the window never came";
    std::string item;
    ASSERT_TRUE(waitFor([&] {
        const auto items = output("gdbus call --session " + watcher);
        const auto at = items.find("':");
        if (at == std::string::npos) return false;
        item = items.substr(at + 1, items.find('/', at) - at - 1);
        return true;
    })) << "the icon never arrived in the tray";
    const auto activate = [&] {
        return std::system(
                   ("gdbus call --session --dest " + item +
                    " --object-path /StatusNotifierItem --method org.kde.StatusNotifierItem.Activate 0 0 >/dev/null")
                       .c_str()) == 0;
    };

    // Another window has the keyboard; the icon brings the app's own, and no second one.
    ASSERT_EQ(std::system("swaymsg '[app_id=\"quillory-marker\"] focus' >/dev/null"), 0);
    ASSERT_TRUE(activate());
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(panelsShown(), 1);

    // Closed, it comes back.
    ASSERT_EQ(std::system("swaymsg '[title=\"^Quillory for Mac$\"] kill' >/dev/null"), 0);
    ASSERT_TRUE(waitFor([] { return panelsShown() == 0; }));
    ASSERT_TRUE(activate());
    EXPECT_TRUE(waitFor([] { return panelsShown() == 1; }));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(panelsShown(), 1);
    EXPECT_TRUE(app.running());
}
