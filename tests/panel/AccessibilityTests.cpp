// The panel as a screen reader, a switch and the keyboard meet it: the app in a process of its
// own on a real display, its controls read and driven through the accessibility bus (AT-SPI) and
// through key presses from the X server, the effects seen where a user would see them (the
// tablet stand-in's pictures, the addresses opened, the controls on screen, the app's end).
// One app and one bus for the whole program; the tests run in order on it.
#include "Accessibility.h"

#include "platform/base/ChildProcess.h"
#include "tools/tablet/testing/StandIn.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

using quillory_test::a11y::take;

using namespace std::chrono_literals;
using namespace quillory_test;
using a11y::Node;
using platform::ChildProcess;
using tablet::testing::StandIn;

namespace {

struct Control {
    AtspiRole role;
    const char* name;
};

// Every control of the panel, shown or not, by the role and name a screen reader reads out.
const Control controls[] = {
    {ATSPI_ROLE_TEXT, "Overlay address from the iPad"},
    {ATSPI_ROLE_PUSH_BUTTON, "Paste"},
    {ATSPI_ROLE_COMBO_BOX, "Show on the iPad"},
    {ATSPI_ROLE_PUSH_BUTTON, "Update the list"},
    {ATSPI_ROLE_PUSH_BUTTON, "Allow screen recording\u2026"},
    {ATSPI_ROLE_PUSH_BUTTON, "Stop"},
    {ATSPI_ROLE_PUSH_BUTTON, "Send to iPad"},
    {ATSPI_ROLE_PUSH_BUTTON, "Open System Settings"},
    {ATSPI_ROLE_PUSH_BUTTON, "Done"},
    {ATSPI_ROLE_COMBO_BOX, "Camera"},
    {ATSPI_ROLE_PUSH_BUTTON, "Turn off"},
    {ATSPI_ROLE_PUSH_BUTTON, "Turn on"},
    {ATSPI_ROLE_PUSH_BUTTON, "Install Quillory Camera"},
    {ATSPI_ROLE_LINK, "Help"},
    {ATSPI_ROLE_PUSH_BUTTON, "Quit"},
};

const std::string helpAddress = "https://norvash.com/quillory/mac/help";
const std::string cameraSettings = "x-apple.systempreferences:com.apple.LoginItems-Settings.extension";

}  // namespace

class Panel : public ::testing::Test {
public:
    static inline std::unique_ptr<StandIn> tablet;
    static inline std::unique_ptr<ChildProcess> app;
    static inline std::unique_ptr<ChildProcess> notes;
    static inline Node frames[2];  // the window "main" and the drop-down
    static inline Node application;

    static void SetUpTestSuite() {
        atspi_init();
        tablet = std::make_unique<StandIn>(std::vector<std::string>{});
        // A window of someone else's to show, once the list is updated.
        notes = std::make_unique<ChildProcess>(
            std::vector<std::string>{"xmessage", "-geometry", "640x400", "-title", "Notes", "Plan"});
        ChildProcess::Options options;
        options.input = true;
        app = std::make_unique<ChildProcess>(std::vector<std::string>{PANEL_APP_PATH, "--web"}, options);
        application = a11y::application(app->pid());
        ASSERT_NE(application, nullptr) << "the app never appeared on the accessibility bus";
        // Both windows are published, the window "main" on screen and the drop-down not.
        std::vector<Node> found;
        ASSERT_TRUE(a11y::waitFor([&] {
            found = a11y::findAll(application.get(), [](AtspiAccessible* n) {
                return a11y::role(n) == ATSPI_ROLE_FRAME && a11y::name(n) == "Quillory for Mac";
            });
            return found.size() == 2 && a11y::showing(found[0].get()) != a11y::showing(found[1].get());
        }));
        if (!a11y::showing(found[0].get())) std::swap(found[0], found[1]);
        frames[0] = std::move(found[0]);
        frames[1] = std::move(found[1]);
        ASSERT_TRUE(a11y::waitFor([] { return a11y::shown(window(), ATSPI_ROLE_PUSH_BUTTON, "Quit") != nullptr; }));
    }

    static void TearDownTestSuite() {
        for (auto& frame : frames) frame.reset();
        application.reset();
        app.reset();
        notes.reset();
        tablet.reset();
    }

    static AtspiAccessible* window() { return frames[0].get(); }

    // The control on screen now; fails the test when there is none.
    static Node control(AtspiRole role, const std::string& name) {
        Node found;
        a11y::waitFor([&] { return (found = a11y::shown(window(), role, name)) != nullptr; }, 10s);
        EXPECT_NE(found, nullptr) << name << " is not on screen";
        return found;
    }
    static Node button(const std::string& name) { return control(ATSPI_ROLE_PUSH_BUTTON, name); }
    static bool press(const Node& node) { return node && a11y::act(node.get()); }
    static bool onScreen(AtspiRole role, const std::string& name) {
        return a11y::waitFor([&] { return a11y::shown(window(), role, name) != nullptr; }, 10s);
    }
    // The entries of the open list of a picker.
    static std::vector<Node> entries() {
        return a11y::findAll(window(), [](AtspiAccessible* n) {
            return a11y::role(n) == ATSPI_ROLE_MENU_ITEM && a11y::showing(n);
        });
    }
    static Node entry(const std::string& containing) {
        Node found;
        a11y::waitFor(
            [&] {
                for (auto& e : entries()) {
                    if (a11y::name(e.get()).find(containing) != std::string::npos) found = std::move(e);
                }
                return found != nullptr;
            },
            10s);
        EXPECT_NE(found, nullptr) << "no entry with " << containing;
        return found;
    }
    static bool opened(const std::string& url) { return app->waitForLine("opened " + url, 10s); }
};

TEST_F(Panel, EveryControlIsNamedAndPressable) {
    for (const auto& frame : frames) {
        // Read once: role, name and whether it can be pressed, of every node.
        struct Read {
            AtspiRole role;
            std::string name;
            bool pressable;
        };
        std::vector<Read> nodes;
        a11y::walk(frame.get(), [&](AtspiAccessible* n) {
            const auto actions = a11y::actions(n);
            nodes.push_back(
                {a11y::role(n), a11y::name(n), std::find(actions.begin(), actions.end(), "Press") != actions.end()});
        });
        for (const auto& c : controls) {
            const auto count = std::count_if(nodes.begin(), nodes.end(), [&](const Read& r) {
                return r.role == c.role && r.name == c.name && (r.pressable || c.role == ATSPI_ROLE_TEXT);
            });
            EXPECT_EQ(count, 1) << c.name;
        }
        // And nothing a person can press goes unnamed.
        for (const auto& r : nodes) {
            if (r.pressable) {
                EXPECT_NE(r.name, "") << "role " << int(r.role);
            }
        }
    }
    // A picker says what it holds.
    EXPECT_EQ(a11y::description(control(ATSPI_ROLE_COMBO_BOX, "Show on the iPad").get()), "Whole screen");
}

TEST_F(Panel, PressDoesWhatAClickDoes) {
    ASSERT_TRUE(press(control(ATSPI_ROLE_LINK, "Help")));
    EXPECT_TRUE(opened(helpAddress));

    // Qt does not tell the bus that a control is disabled, so "Press" must not get past it: with
    // no address, "Send to iPad" does nothing.
    ASSERT_TRUE(press(button("Send to iPad")));
    EXPECT_EQ(a11y::shown(window(), ATSPI_ROLE_PUSH_BUTTON, "Stop"), nullptr);

    app->writeLine("clipboard " + tablet->address());
    ASSERT_TRUE(press(button("Paste")));
    auto field = control(ATSPI_ROLE_TEXT, "Overlay address from the iPad");
    EXPECT_TRUE(a11y::waitFor([&] { return a11y::text(field.get()) == tablet->address(); }));

    // The list, updated, holds the window that came after it was first read; the picker's list
    // opens and takes the entry pressed.
    ASSERT_TRUE(press(button("Update the list")));
    auto picker = control(ATSPI_ROLE_COMBO_BOX, "Show on the iPad");
    ASSERT_TRUE(press(picker));
    ASSERT_TRUE(press(entry("Notes")));
    EXPECT_TRUE(a11y::waitFor([&] { return a11y::description(picker.get()).find("Notes") != std::string::npos; }));
    EXPECT_TRUE(entries().empty());  // the list closed

    ASSERT_TRUE(press(button("Send to iPad")));
    // An unchanging window: its first picture, and then nothing new to send.
    EXPECT_TRUE(tablet->waitForEvents("picture", 1, 20s));
    EXPECT_NE(StandIn::fields(tablet->events("hello").at(0))["name"].find("Notes"), std::string::npos);
    ASSERT_TRUE(press(button("Stop")));
    EXPECT_TRUE(onScreen(ATSPI_ROLE_PUSH_BUTTON, "Send to iPad"));

    // The camera: approval first, then installed; a webcam picked, on and off.
    ASSERT_TRUE(press(button("Install Quillory Camera")));
    ASSERT_TRUE(press(button("Open System Settings")));
    EXPECT_TRUE(opened(cameraSettings));
    ASSERT_TRUE(press(button("Done")));
    auto camera = control(ATSPI_ROLE_COMBO_BOX, "Camera");
    EXPECT_EQ(a11y::description(camera.get()), "Desk Camera");
    ASSERT_TRUE(press(camera));
    ASSERT_TRUE(press(entry("Studio Camera")));
    EXPECT_TRUE(a11y::waitFor([&] { return a11y::description(camera.get()) == "Studio Camera"; }));
    ASSERT_TRUE(press(button("Turn on")));
    EXPECT_TRUE(onScreen(ATSPI_ROLE_PUSH_BUTTON, "Turn off"));
    // The ink page, loaded off screen in the web engine, is in the tree neither as a window nor
    // as a document: the app's windows are the panel's two.
    ASSERT_TRUE(a11y::waitFor(
        [] { return a11y::shown(window(), ATSPI_ROLE_LABEL, "On, with the ink from the iPad") != nullptr; }));
    std::vector<std::string> windows;
    for (int i = 0; i < atspi_accessible_get_child_count(application.get(), nullptr); ++i) {
        Node child(atspi_accessible_get_child_at_index(application.get(), i, nullptr));
        windows.push_back(
            child ? take(atspi_accessible_get_role_name(child.get(), nullptr)) + " " + a11y::name(child.get()) : "");
    }
    EXPECT_EQ(windows, (std::vector<std::string>{"frame Quillory for Mac", "frame Quillory for Mac"}));
    EXPECT_TRUE(a11y::findAll(application.get(), [](AtspiAccessible* n) {
                    return a11y::role(n) == ATSPI_ROLE_DOCUMENT_WEB || a11y::name(n) == "Offscreen";
                }).empty());
    // The webcam is changed only while off: its picker does not open.
    ASSERT_TRUE(press(camera));
    EXPECT_TRUE(entries().empty());
    ASSERT_TRUE(press(button("Turn off")));
    EXPECT_TRUE(onScreen(ATSPI_ROLE_PUSH_BUTTON, "Turn on"));
    ASSERT_TRUE(press(camera));
    EXPECT_TRUE(a11y::waitFor([] { return !entries().empty(); }));
    ASSERT_TRUE(press(entry("Studio Camera")));  // closes it again
}

namespace {

bool xdotool(const std::string& arguments) {
    return std::system(("xdotool " + arguments + " >/dev/null").c_str()) == 0;
}

// What has the keyboard focus, as "role name".
std::string focused(AtspiAccessible* root) {
    auto found = a11y::findAll(root, [](AtspiAccessible* n) { return a11y::has(n, ATSPI_STATE_FOCUSED); });
    if (found.empty()) return "";
    const Node& node = found.back();  // the innermost
    return take(atspi_accessible_get_role_name(node.get(), nullptr)) + " " + a11y::name(node.get());
}

}  // namespace

// Key presses through the X server into the app's window.
struct Keys {
    static AtspiAccessible* window() { return Panel::window(); }

    // The window "main" gets the keyboard.
    static bool activate() {
        const std::string pid = std::to_string(Panel::app->pid());
        return xdotool("search --sync --onlyvisible --pid " + pid +
                       " --name '^Quillory for Mac$' windowactivate --sync");
    }

    // Presses `key` and waits for the focus to move, since each key that moves it goes to
    // another control; gives what has it then.
    static std::string key(const std::string& key, const std::string& before) {
        EXPECT_TRUE(xdotool("key --clearmodifiers " + key));
        std::string now;
        a11y::waitFor([&] { return (now = focused(window())) != before; }, 5s);
        return now;
    }
    // Tabs until `wanted` ("role name") has the focus; false when a whole round never reaches it.
    static bool tabTo(const std::string& wanted) {
        std::string now = focused(window());
        for (int i = 0; i < 40 && now != wanted; ++i) now = key("Tab", now);
        return now == wanted;
    }
    static void hit(const std::string& key) { EXPECT_TRUE(xdotool("key --clearmodifiers " + key)); }
};

TEST_F(Panel, TabReachesEveryControlOnScreen) {
    ASSERT_TRUE(Keys::activate());
    // One whole round: until the first control reached has the focus again.
    const std::string first = Keys::key("Tab", focused(Panel::window()));
    std::set<std::string> reached{first};
    std::string now = first;
    for (int i = 0; i < 40; ++i) {
        now = Keys::key("Tab", now);
        if (now == first) break;
        reached.insert(now);
    }
    for (const char* wanted : {"text Overlay address from the iPad", "push button Paste", "combo box Show on the iPad",
                               "push button Update the list", "push button Send to iPad", "combo box Camera",
                               "push button Turn on", "link Help", "push button Quit"}) {
        EXPECT_TRUE(reached.count(wanted)) << wanted;
    }
}

TEST_F(Panel, SpaceReturnAndEnterTriggerWhatHasTheFocus) {
    ASSERT_TRUE(Keys::activate());
    auto hit = Keys::hit;
    auto tabTo = Keys::tabTo;
    // Each button of a pair puts the other in its place.
    struct Pair {
        const char *first, *firstKey, *second, *secondKey;
    };
    for (const Pair& p :
         {Pair{"Send to iPad", "Return", "Stop", "space"}, Pair{"Turn on", "space", "Turn off", "Return"}}) {
        SCOPED_TRACE(p.first);
        ASSERT_TRUE(tabTo(std::string("push button ") + p.first));
        hit(p.firstKey);
        ASSERT_TRUE(onScreen(ATSPI_ROLE_PUSH_BUTTON, p.second));
        ASSERT_TRUE(tabTo(std::string("push button ") + p.second));
        hit(p.secondKey);
        ASSERT_TRUE(onScreen(ATSPI_ROLE_PUSH_BUTTON, p.first));
    }

    ASSERT_TRUE(tabTo("link Help"));
    hit("KP_Enter");
    EXPECT_TRUE(opened(helpAddress));

    // A picker opens on Return, the arrows move in its list and Return takes the entry.
    ASSERT_TRUE(tabTo("combo box Show on the iPad"));
    auto picker = control(ATSPI_ROLE_COMBO_BOX, "Show on the iPad");
    const std::string before = a11y::description(picker.get());
    hit("Return");
    ASSERT_TRUE(a11y::waitFor([] { return entries().size() >= 2; }));
    const bool first = a11y::name(entries().front().get()) == before;
    hit(first ? "Down" : "Up");
    hit("Return");
    EXPECT_TRUE(a11y::waitFor([&] { return entries().empty() && a11y::description(picker.get()) != before; }));
}

// Last: it ends the app the others share.
TEST_F(Panel, QuitEndsTheApplication) {
    ASSERT_TRUE(app && frames[0]);
    ASSERT_TRUE(press(button("Quit")));
    EXPECT_TRUE(app->waitForLine("exited", 20s));
    EXPECT_EQ(app->wait(20s), 0);
}
