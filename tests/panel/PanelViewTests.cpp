/*
 * Checks what the panel shows and allows in each state of the model: which buttons are visible or
 * enabled, the status row, the error line and the source picker. Each test sets the fake screen's
 * content and access and the stored settings, calls show(), then drives either the model or the
 * items and compares both sides. Captures and listings finish later, so tests wait on the model or
 * the fake screen first and call settle() before reading items. Sources are named by a letter and
 * an ID, such as w7 for window 7 and d1 for a display.
 */
#include "PanelFixture.h"

#include <QColor>

using namespace std::chrono_literals;
using namespace quillory_test;

namespace {
const std::string sharedWindows = "source=w7\n";
}

TEST_F(PanelTest, SendToIPadNeedsAnAddressAndEitherPermissionOrTheTestPattern) {
    struct Case {
        std::string address;
        bool canRecord;
        bool testPattern;
        bool enabled;
    } cases[] = {
        {"", true, false, false},
        {"", false, true, false},
        {"http://192.168.1.20:8765/abcdef", false, false, false},
        {"http://192.168.1.20:8765/abcdef", false, true, true},
        {"x", true, false, true},  // any text will do; the link judges it
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case needs a panel of its own, so the previous one is taken down first; on the
        // first pass this undoes the fixture's SetUp(). The last case is left standing for gtest's
        // own TearDown().
        TearDown();
        freshSettings(std::to_string(n++));
        // With the test pattern and an address stored, sharing would start at launch: type it instead.
        writeSettings(c.testPattern ? "testPattern=true\n" : "");
        screen->setAccess(c.canRecord, false);
        show();
        view->rootObject()->findChild<QQuickItem*>("addressField")->setFocus(true);
        model->setAddress(c.address);
        settle();
        EXPECT_TRUE(shown("sendButton"));
        // The button needs some address and one of the two things to send. The third case has an
        // address but neither permission nor pattern, so it stays disabled; the fourth adds the
        // pattern and is enabled without permission.
        EXPECT_EQ(enabled("sendButton"), c.enabled) << c.address << c.canRecord << c.testPattern;
        EXPECT_EQ(shown("sourcePicker"), c.canRecord);
        EXPECT_EQ(shown("permissionText"), !c.canRecord);
        EXPECT_EQ(shown("allowButton"), !c.canRecord);
        if (!c.canRecord && c.testPattern) screenshot("panel-no-permission-test-pattern");
    }
}

TEST_F(PanelTest, WhileSendingTheAddressIsLockedButTheChoiceIsNot) {
    screen->setContent(desk({window(7, "Editor", "Plan.txt"), window(8, "Notes", "Shopping")}));
    // The address only has to be non-empty for the button to work: sending() below is expected to
    // be true although no iPad can be reached at this text.
    writeSettings("address=not an address\n" + sharedWindows);
    show();
    EXPECT_EQ(text("statusText"), "Not sending");
    EXPECT_EQ(item("sourcePicker")->property("currentText").toString(), "Editor \u2013 Plan.txt");
    screenshot("panel-idle");

    click("sendButton");
    // The capture starts after the click has returned, and lastStream() is null until there is
    // one, hence the check before isRunning().
    ASSERT_TRUE(waitFor([&] { return screen->lastStream() && screen->lastStream()->isRunning(); }));
    settle();
    EXPECT_TRUE(model->sending());
    EXPECT_FALSE(shown("sendButton"));
    EXPECT_TRUE(shown("stopButton"));
    EXPECT_FALSE(enabled("addressField"));
    EXPECT_FALSE(enabled("pasteButton"));
    EXPECT_TRUE(enabled("sourcePicker"));
    EXPECT_TRUE(enabled("updateListButton"));
    EXPECT_EQ(screen->lastStream()->filter.window->windowID, 7u);

    // A new choice in the picker switches the capture.
    const auto before = screen->streams().size();
    // Key events go to the item with active focus. The list is the whole screen, then windows 7
    // and 8, so one step down from w7 lands on w8.
    item("sourcePicker")->forceActiveFocus();
    QTest::keyClick(view.get(), Qt::Key_Down);
    ASSERT_TRUE(waitFor([&] { return screen->streams().size() > before && screen->lastStream()->isRunning(); }));
    EXPECT_EQ(model->selected(), "w8");
    EXPECT_EQ(screen->lastStream()->filter.window->windowID, 8u);

    // "Update the list" works while sending, too.
    const auto requests = screen->contentRequests().size();
    click("updateListButton");
    EXPECT_TRUE(waitFor([&] { return screen->contentRequests().size() > requests; }));

    click("stopButton");
    EXPECT_FALSE(model->sending());
    EXPECT_TRUE(shown("sendButton"));
    EXPECT_TRUE(enabled("addressField"));
}

TEST_F(PanelTest, StatusRowAndErrorLine) {
    screen->setContent(desk({window(7, "Editor", "Plan.txt")}));
    writeSettings("address=x\n" + sharedWindows);
    show();
    struct Case {
        Sender::State state;
        QString colour;
        QString text;
    } cases[] = {
        {Sender::State::idle(), "#8e8e93", "Not sending"},
        {Sender::State::connecting(), "#f08c00", "Connecting to the iPad\u2026"},
        {Sender::State::connected(), "#2ea043", "Sending to the iPad"},
        {Sender::State::failed(std::string(Sender::doesNotAnswerText)), "#e5322d",
         QString::fromStdString(std::string(Sender::doesNotAnswerText))},
    };
    for (const auto& c : cases) {
        // The state is handed to the model directly, so all four rows can be checked without a
        // link that really goes through them.
        model->linkStateChanged(c.state);
        settle();
        EXPECT_EQ(item("statusDot")->property("color").value<QColor>(), QColor(c.colour)) << c.text.toStdString();
        EXPECT_EQ(text("statusText"), c.text);
    }
    screenshot("panel-failed");

    // A long failure text is cut to three lines.
    std::string longText;
    // 40 times 32 characters makes 1280, far more than three lines hold.
    for (int i = 0; i < 40; ++i) longText += "The iPad doesn't answer at all. ";
    model->linkStateChanged(Sender::State::failed(longText));
    settle();
    EXPECT_EQ(item("statusText")->property("lineCount").toInt(), 3);
    // Three lines alone could also be a text that just fits; this shows that something was cut
    // off.
    EXPECT_TRUE(item("statusText")->property("truncated").toBool());

    // The error line comes with a message and goes when the next start clears it.
    EXPECT_FALSE(shown("errorText"));
    // The capture has to be running before it can stop by itself. Of the error it then reports,
    // the panel shows the message without the domain and number.
    model->startSending();
    ASSERT_TRUE(waitFor([&] { return screen->lastStream() && screen->lastStream()->isRunning(); }));
    screen->lastStream()->stopByItself({"SCStreamErrorDomain", 1, "The window was closed."});
    ASSERT_TRUE(waitFor([&] { return model->error().has_value(); }));
    settle();
    EXPECT_TRUE(shown("errorText"));
    EXPECT_EQ(text("errorText"), "The window was closed.");
    EXPECT_EQ(item("errorText")->property("color").value<QColor>(), QColor("#e5322d"));
    screenshot("panel-error");
    model->startSending();
    settle();
    EXPECT_FALSE(shown("errorText"));
}

TEST_F(PanelTest, WhileTheDesktopAsksWhatToShareThePanelSaysItWaitsForIt) {
    screen->setContent(desk({window(7, "Editor", "Plan.txt")}));
    writeSettings("address=x\n" + sharedWindows);
    show();
    screen->setAsks(true);
    // Holding the start keeps the model in its waiting state until answerStart(); otherwise the
    // start could be over before the panel is read.
    screen->nextHoldStart = true;
    model->startSending();
    ASSERT_TRUE(waitFor([&] { return screen->lastStream() && screen->lastStream()->startHeld(); }));
    settle();
    EXPECT_EQ(text("statusText"), "Waiting for the desktop\u2026");
    EXPECT_EQ(item("statusDot")->property("color").value<QColor>(), QColor("#f08c00"));
    // Granted: the link's own state shows again.
    screen->lastStream()->answerStart();
    ASSERT_TRUE(waitFor([&] { return !model->starting(); }));
    settle();
    // Only the waiting text is ruled out, since which state the link has reached by now is not
    // what is tested here.
    EXPECT_NE(text("statusText"), "Waiting for the desktop\u2026");
}

TEST_F(PanelTest, ShowingThePanelRefreshesPermissionAndList) {
    screen->setContent(desk({window(7, "Editor", "Plan.txt")}));
    screen->setAccess(false, false);
    show();
    EXPECT_TRUE(shown("permissionText"));
    screen->setAccess(true, true);
    // Changing the fake's access doesn't tell the panel anything. Hiding and showing the window
    // does, through the visibleChanged connection made in show().
    view->hide();
    settle();
    view->show();
    // Two sources: the whole screen and the one window. With no stored choice, the picker then
    // stands on the whole screen.
    ASSERT_TRUE(waitFor([&] { return model->sources().size() == 2; }));
    settle();
    EXPECT_TRUE(shown("sourcePicker"));
    EXPECT_FALSE(shown("permissionText"));
    EXPECT_EQ(item("sourcePicker")->property("count").toInt(), 2);
    EXPECT_EQ(item("sourcePicker")->property("currentText").toString(), "Whole screen");

    // The permission button asks, and opens the settings page only when refused.
    screen->setAccess(false, false);
    model->refresh();
    settle();
    click("allowButton");
    // Comparing the entire list also shows that nothing else was opened before the click.
    EXPECT_EQ(workspace->opened, std::vector<std::string>{platform::app::Workspace::screenRecordingSettings});
    click("helpLink");
    EXPECT_EQ(workspace->opened.back(), "https://example.org/help");
}

TEST_F(PanelTest, TheChoiceThePanelOpensWithSwitchesNothing) {
    screen->setContent(desk({window(7, "Editor", "Plan.txt")}));
    writeSettings("address=not an address\ntestPattern=true\nsource=w7\n");
    show();  // sharing the test pattern since launch; the listing keeps the stored choice
    ASSERT_TRUE(waitFor([&] { return model->sources().size() == 2; }));
    settle();
    EXPECT_EQ(item("sourcePicker")->property("currentText").toString(), "Editor \u2013 Plan.txt");
    // Sending without any screen stream is how the test pattern shows here. Had filling the picker
    // counted as a choice of w7, a stream would have been started.
    EXPECT_TRUE(model->sending());
    EXPECT_TRUE(screen->streams().empty());  // still the test pattern

    // A real change does switch, even away from the test pattern.
    model->setSelected("d1");
    ASSERT_TRUE(waitFor([&] { return !screen->streams().empty() && screen->lastStream()->isRunning(); }));
    EXPECT_TRUE(screen->lastStream()->filter.display.has_value());
}

TEST_F(PanelTest, TheListChangingUnderThePickerKeepsItsChoice) {
    const auto atlas = window(6, "Atlas", "Map"), editor = window(7, "Editor", "Plan.txt"),
               notes = window(8, "Notes", "Shopping"), zebra = window(9, "Zebra", "Stripes");
    screen->setContent(desk({editor, notes}));
    writeSettings("source=w8\n");
    show();
    // Three sources, as the whole screen is listed ahead of the two windows.
    ASSERT_TRUE(waitFor([&] { return model->sources().size() == 3; }));
    settle();
    EXPECT_EQ(item("sourcePicker")->property("currentText").toString(), "Notes \u2013 Shopping");

    struct Case {
        const char* change;
        std::vector<Window> windows;
        std::string shown;
    } cases[] = {
        {"a window after it", {editor, notes, zebra}, "Notes \u2013 Shopping"},
        {"a window before it", {atlas, editor, notes, zebra}, "Notes \u2013 Shopping"},
        {"one before it gone", {atlas, notes, zebra}, "Notes \u2013 Shopping"},
        {"its title changed", {atlas, window(8, "Notes", "List"), zebra}, "Notes \u2013 List"},
    };
    // The cases build on each other, each list replacing the one before. The index of w8 goes from
    // 2 to 2, 3, 2 and 2, so a picker that kept its index instead of its source would show the
    // wrong window.
    for (const auto& c : cases) {
        screen->setContent(desk(c.windows));
        model->refresh();
        // The count alone is not enough: the last case goes from four sources to four, and only
        // the new title tells that the new list has arrived.
        ASSERT_TRUE(waitFor([&] {
            const auto chosen = model->selectedSource();
            return model->sources().size() == c.windows.size() + 1 && chosen && chosen->title == c.shown;
        })) << c.change;
        settle();
        // The wait looked at the model; these look at the picker, which has to follow it in both
        // length and text.
        EXPECT_EQ(item("sourcePicker")->property("count").toInt(), int(c.windows.size()) + 1) << c.change;
        EXPECT_EQ(item("sourcePicker")->property("currentText").toString().toStdString(), c.shown) << c.change;
        EXPECT_EQ(model->selected(), "w8") << c.change;
    }
}
