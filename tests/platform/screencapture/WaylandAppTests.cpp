// The installed app on a headless Wayland desktop (isolated.sh --sway), sharing the monitor to the
// tablet stand-in through the desktop's screen-cast portal: a native Wayland client, the portal
// backend picked by itself, and a second start that needs no dialog.
#include "WaylandAppRun.h"
#include "X11TestSupport.h"

using namespace waylandapp;
using tablet::testing::StandIn;
using x11test::at;
using x11test::looksLike;

TEST(WaylandApp, TheInstalledAppSharesTheMonitorAndLaterStartsNeedNoDialog) {
    const int before = dialogs();
    {
        AppRun run("");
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
        auto image = run.received();
        ASSERT_TRUE(image);
        EXPECT_TRUE(looksLike(at(*image, 266, 166), 0xffd000));
    }
    const std::string token = storedTokenLine();
    ASSERT_FALSE(token.empty());

    // Without a stored choice the panel picks the first entry, now the grant: no dialog.
    AppRun again(token + "\n");
    ASSERT_TRUE(again.picturesOf("Whole screen", 3)) << again.transcript();
    EXPECT_EQ(dialogs(), before + 1);
}
