// What a person hears from Orca, keyboard in hand: the app in a process of its own on a real
// display with the real web engine for the ink page, Orca itself started once beside it, keys pressed through the X
// server, and what Orca says read from its own log. One app and one Orca for the whole program; the tests run in order
// on them, each going on from where the focus was left.
#include "Orca.h"

#include "platform/base/ChildProcess.h"
#include "tools/tablet/testing/StandIn.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>

using namespace std::chrono_literals;
using namespace quillory_test;
using platform::ChildProcess;
using tablet::testing::StandIn;
using Speech = std::vector<std::string>;

namespace {
bool a11y_wait(const std::function<bool()>& done) {
    for (int i = 0; i < 200; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}
}  // namespace

namespace {

bool xdotool(const std::string& arguments) {
    return std::system(("xdotool " + arguments + " >/dev/null").c_str()) == 0;
}

std::string output(const std::string& command) {
    FILE* out = ::popen((command + " 2>/dev/null").c_str(), "r");
    std::string text;
    for (int c; (c = std::fgetc(out)) != EOF;) text += char(c);
    ::pclose(out);
    return text;
}

// How many of the app's windows named "Quillory for Mac" are on screen, the tray icon's not
// counted (it is no bigger than the tray).
int panelsShown() {
    const auto found = output("xdotool search --onlyvisible --name '^Quillory for Mac$'");
    int count = 0;
    for (std::size_t at = 0; (at = found.find('\n', at)) != std::string::npos; ++at) ++count;
    return count;
}

}  // namespace

class Spoken : public ::testing::Test {
public:
    static inline std::unique_ptr<StandIn> tablet;
    static inline std::unique_ptr<ChildProcess> app;
    static inline std::unique_ptr<Orca> orca;
    static inline std::unique_ptr<ChildProcess> tray;

    static void SetUpTestSuite() {
        tablet = std::make_unique<StandIn>(std::vector<std::string>{});
        // A panel with a system tray and nothing else, one icon big, in the top left corner.
        const std::string rc = std::string(std::getenv("QUILLORY_SANDBOX")) + "/tint2rc";
        std::ofstream(rc) << "panel_items = S\npanel_size = 48 48\npanel_position = top left horizontal\n"
                             "panel_margin = 0 0\npanel_padding = 0 0 0\nwm_menu = 0\npanel_dock = 0\n"
                             "strut_policy = none\nsystray_padding = 0 0 0\nsystray_icon_size = 48\n";
        ChildProcess::Options quiet;
        quiet.discardStderr = true;
        tray = std::make_unique<ChildProcess>(std::vector<std::string>{"tint2", "-c", rc}, quiet);
        ASSERT_TRUE(xdotool("search --sync --onlyvisible --class Tint2"));
        orca = std::make_unique<Orca>();
        ASSERT_TRUE(orca->start()) << "Orca did not start (is another Orca of this user running?)";
        ChildProcess::Options options;
        options.input = true;
        app = std::make_unique<ChildProcess>(std::vector<std::string>{PANEL_APP_PATH, "--web"}, options);
        const std::string pid = std::to_string(app->pid());
        // Its icon in the tray: a window of its own inside the panel's.
        ASSERT_TRUE(a11y_wait([] {
            return output("xwininfo -root -tree").find("(\"quillory-panel-app\" \"Quillory for Mac\")  48x48") !=
                   std::string::npos;
        })) << "the icon never arrived in the tray";
        ASSERT_TRUE(
            xdotool("search --sync --onlyvisible --pid " + pid + " --name '^Quillory for Mac$' windowactivate --sync"));
        ASSERT_TRUE(orca->waitFor("Quillory for Mac frame.", 0, 30s));
        orca->settle();
    }

    static void TearDownTestSuite() {
        app.reset();
        orca.reset();
        tray.reset();
        tablet.reset();
    }

    // Presses `keys` one after the other and gives what Orca said meanwhile, once it is quiet.
    // A loaded machine may take a while to answer a key: each one waits for Orca to begin
    // speaking (a few seconds for a key that makes it say nothing) and then to be quiet.
    static Speech keys(const std::vector<std::string>& keys) {
        const auto mark = orca->mark();
        for (const auto& key : keys) {
            const auto before = orca->mark();
            EXPECT_TRUE(xdotool("key --clearmodifiers " + key));
            orca->waitForAny(before, 3s);
            orca->settle(400ms);
        }
        orca->settle();
        return orca->since(mark);
    }
    static Speech key(const std::string& key) { return keys({key}); }
    // As `key`, when the speech depends on something that takes a while (a connection).
    static Speech keyUntil(const std::string& key, const std::string& last) {
        const auto mark = orca->mark();
        EXPECT_TRUE(xdotool("key --clearmodifiers " + key));
        EXPECT_TRUE(orca->waitFor(last, mark, 20s)) << "never said: " << last;
        orca->settle();
        return orca->since(mark);
    }
};

TEST_F(Spoken, TabThroughThePanel) {
    // Nothing is editable but the address field, each picker says its value once, the address
    // field its example while it is empty; "Send to iPad" waits for an address.
    EXPECT_EQ(keys({"Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab"}),
              (Speech{"Overlay address from the iPad text.", "http://192.168.1.20:8765/\u2026", "Paste push button.",
                      "Show on the iPad combo box.", "Whole screen.", "Update the list push button.",
                      "Install Quillory Camera push button.", "Help link.", "Quit push button."}));
}

TEST_F(Spoken, TheAddressFieldSaysWhatItHolds) {
    app->writeLine("clipboard " + tablet->address());
    EXPECT_EQ(keys({"Tab", "Tab", "Return"}),
              (Speech{"Overlay address from the iPad text.", "http://192.168.1.20:8765/\u2026", "Paste push button."}));
    const std::string address = tablet->address();
    const std::string read = address + (std::isalnum(static_cast<unsigned char>(address.back())) ? "." : "");
    EXPECT_EQ(key("shift+Tab"), (Speech{"Overlay address from the iPad text.", read}));
    EXPECT_EQ(key("Home"), (Speech{address.substr(0, 1)}));
}

TEST_F(Spoken, SendThenStop) {
    EXPECT_EQ(keys({"Tab", "Tab", "Tab", "Tab"}),
              (Speech{"Paste push button.", "Show on the iPad combo box.", "Whole screen.",
                      "Update the list push button.", "Send to iPad push button."}));
    // The button that took its place has the keyboard, and the status is heard as it changes.
    const auto sending = keyUntil("Return", "notification Sending to the iPad.");
    ASSERT_FALSE(sending.empty());
    EXPECT_EQ(sending.front(), "Stop push button.");
    EXPECT_EQ(sending.back(), "notification Sending to the iPad.");
    EXPECT_EQ(keyUntil("Return", "notification Not sending."),
              (Speech{"Send to iPad push button.", "notification Not sending."}));
    // And the next Tab goes on from there.
    EXPECT_EQ(key("Tab"), (Speech{"Install Quillory Camera push button."}));
}

TEST_F(Spoken, InstallThenTurnOnThenTurnOff) {
    // The first control of each block that replaces the pressed button has the keyboard, and
    // what the block says is heard after it.
    EXPECT_EQ(key("Return"),
              (Speech{"Open System Settings push button.",
                      "notification Almost there: allow Quillory Camera to run in the background, in your desktop's "
                      "settings or with \u201csystemctl --user enable --now com.norvash.pellux.mac.camera\u201d."}));
    EXPECT_EQ(key("Tab"), (Speech{"Done push button."}));
    EXPECT_EQ(key("Return"), (Speech{"Camera combo box.", "Desk Camera."}));
    EXPECT_EQ(key("Tab"), (Speech{"Turn on push button."}));
    // The ink page loads in the web engine, which says nothing of itself: "On; waiting for the
    // iPad…" may be replaced before it is said.
    const auto on = keyUntil("space", "notification On, with the ink from the iPad.");
    ASSERT_FALSE(on.empty());
    EXPECT_EQ(on.front(), "Turn off push button.");
    EXPECT_EQ(on.back(), "notification On, with the ink from the iPad.");
    EXPECT_LE(on.size(), 3u);
    EXPECT_EQ(key("space"), (Speech{"Turn on push button."}));
}

TEST_F(Spoken, AnError) {
    // Focus is on "Turn on". Without a webcam, turning on fails, each time it is tried.
    app->writeLine("webcams none");
    EXPECT_EQ(keyUntil("space", "notification No camera found."), (Speech{"notification No camera found."}));
    EXPECT_EQ(keyUntil("space", "notification No camera found."), (Speech{"notification No camera found."}));
    app->writeLine("webcams back");
}

TEST_F(Spoken, ALinkThatKeepsFailingSaysSoOnce) {
    // An address where nothing answers, pasted and sent: the link fails and tries again every
    // 3 seconds, and its failure is said once, not at each try.
    app->writeLine("clipboard http://127.0.0.1:9/abcdefgh");
    EXPECT_EQ(keys({"shift+Tab", "shift+Tab", "shift+Tab", "shift+Tab", "shift+Tab"}),
              (Speech{"Camera combo box.", "Desk Camera.", "Send to iPad push button.", "Update the list push button.",
                      "Show on the iPad combo box.", "Whole screen.", "Paste push button."}));
    key("Return");
    EXPECT_EQ(keys({"Tab", "Tab", "Tab"}), (Speech{"Show on the iPad combo box.", "Whole screen.",
                                                   "Update the list push button.", "Send to iPad push button."}));
    const auto mark = orca->mark();
    EXPECT_TRUE(xdotool("key --clearmodifiers Return"));
    std::this_thread::sleep_for(8s);  // two tries more
    orca->settle();
    const auto said = orca->since(mark);
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.front(), "Stop push button.");
    EXPECT_EQ(std::count_if(said.begin(), said.end(),
                            [](const std::string& s) { return s.rfind("notification The iPad doesn", 0) == 0; }),
              1)
        << ::testing::PrintToString(said);
    EXPECT_EQ(keyUntil("Return", "notification Not sending."),
              (Speech{"Send to iPad push button.", "notification Not sending."}));
}

TEST_F(Spoken, TheTraysDropDownClosesOnEscape) {
    const std::string window = output("xdotool getactivewindow");
    ASSERT_EQ(panelsShown(), 1);
    // A click on the tray icon opens the drop-down, which has the keyboard.
    const auto mark = orca->mark();
    ASSERT_TRUE(xdotool("mousemove 24 24 click 1"));
    ASSERT_TRUE(orca->waitFor("Quillory for Mac frame.", mark));
    EXPECT_EQ(panelsShown(), 2);
    EXPECT_NE(output("xdotool getactivewindow"), window);
    orca->settle();
    // Escape closes it, as it closes menus, and the keyboard is back in the window, on the
    // control that had it.
    const auto closed = key("Escape");
    EXPECT_EQ(panelsShown(), 1);
    EXPECT_EQ(output("xdotool getactivewindow"), window);
    EXPECT_NE(std::find(closed.begin(), closed.end(), "Send to iPad push button."), closed.end());
}

TEST_F(Spoken, TheTrayMenuOpensTheWindow) {
    // The window closed; the right-click's menu brings it back.
    key("alt+F4");
    ASSERT_TRUE(a11y_wait([] { return panelsShown() == 0; }));
    ASSERT_TRUE(xdotool("mousemove 24 24 click 3"));
    EXPECT_EQ(keys({"Down", "Down", "Up"}), (Speech{"Quillory for Mac.", "Quit.", "Quillory for Mac."}));
    const auto opened = key("Return");
    EXPECT_EQ(panelsShown(), 1);
    EXPECT_NE(std::find(opened.begin(), opened.end(), "Quillory for Mac frame."), opened.end());
}

// Last: it ends the app the others share.
TEST_F(Spoken, TheTrayMenuQuits) {
    ASSERT_TRUE(xdotool("mousemove 24 24 click 3"));
    EXPECT_EQ(keys({"Down", "Down"}), (Speech{"Quillory for Mac.", "Quit."}));
    key("Return");
    EXPECT_TRUE(app->waitForLine("exited", 20s));
    EXPECT_EQ(app->wait(20s), 0);
}
