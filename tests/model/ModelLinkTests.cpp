// The model against the tablet stand-in: a real WebSocket peer in its own process.
#include "ModelFixture.h"

#include "HostileTablet.h"
#include "tools/tablet/testing/StandIn.h"

using namespace std::chrono_literals;
using namespace quillory_test;
using tablet::testing::StandIn;

namespace {

std::string name(const std::string& line) { return StandIn::fields(line)["name"]; }

}  // namespace

TEST_F(ModelTest, LaunchWithTheTestPatternOnSharesAtOnce) {
    StandIn tablet({});
    writeSettings("address=" + tablet.address() + "\ntestPattern=true\n");
    launch();
    EXPECT_TRUE(model->sending());
    EXPECT_EQ(model->pictureName(), "Test pattern");
    ASSERT_TRUE(waitFor([&] { return tablet.events("picture").size() >= 3; }));
    const auto hellos = tablet.events("hello");
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_EQ(name(hellos[0]), "Test pattern");
    EXPECT_EQ(StandIn::fields(hellos[0])["key"], tablet.key());
    EXPECT_EQ(model->status(), State::connected());
}

TEST_F(ModelTest, SwitchingTheSourceWhileSharingKeepsTheConnection) {
    StandIn tablet({});
    screen->setContent(desk({window(7, "Editor", "Plan.txt"), window(8, "Notes", "Shopping")}));
    writeSettings("address=" + tablet.address() + "\nsource=w7\n");
    launch();
    model->refresh();
    ASSERT_TRUE(waitFor([&] { return model->sources().size() == 3; }));
    model->startSending();
    ASSERT_TRUE(waitFor([&] { return model->status() == State::connected(); }));
    ASSERT_TRUE(tablet.waitForEvents("hello", 1, 5s));
    EXPECT_EQ(name(tablet.events("hello")[0]), "Editor \u2013 Plan.txt");
    ASSERT_TRUE(waitFor([&] { return screen->lastStream() && screen->lastStream()->isRunning(); }));

    // The user picks another window: the iPad hears its name, the capture moves to it.
    model->setSelected("w8");
    model->selectionChanged();
    ASSERT_TRUE(waitFor([&] { return tablet.events("source").size() == 1; }));
    EXPECT_EQ(name(tablet.events("source")[0]), "Notes \u2013 Shopping");
    // The old stream on window 7 runs until the switch lands: wait for the new one itself.
    ASSERT_TRUE(waitFor([&] {
        auto stream = screen->lastStream();
        return stream && stream->filter.window && stream->filter.window->windowID == 8u && stream->isRunning();
    }));

    // That window closes; the refresh moves the choice and the change goes the same way.
    screen->setContent(desk({window(7, "Editor", "Plan.txt")}));
    model->refresh();
    ASSERT_TRUE(waitFor([&] { return model->selected() == "d1"; }));
    model->selectionChanged();
    ASSERT_TRUE(waitFor([&] { return tablet.events("source").size() == 2; }));
    EXPECT_EQ(name(tablet.events("source")[1]), "Whole screen");
    ASSERT_TRUE(waitFor([&] { return screen->lastStream()->filter.display && screen->lastStream()->isRunning(); }));

    EXPECT_EQ(tablet.events("connection").size(), 1u);
    EXPECT_EQ(tablet.events("hello").size(), 1u);
    EXPECT_TRUE(model->sending());
}

TEST_F(ModelTest, ATabletThatHangsUpIsCalledAgainWithAFreshHello) {
    StandIn tablet({"--close-after", "3"});
    writeSettings("address=" + tablet.address() + "\ntestPattern=true\n");
    launch();
    const State closed = State::failed(std::string(Sender::closedText));
    ASSERT_TRUE(waitFor([&] { return model->status() == closed; }));
    main->advance(2900ms);
    EXPECT_EQ(tablet.events("hello").size(), 1u);
    main->advance(100ms);
    ASSERT_TRUE(waitFor([&] { return tablet.events("hello").size() == 2; }));
    EXPECT_EQ(name(tablet.events("hello")[1]), "Test pattern");
    ASSERT_TRUE(waitFor([&] { return tablet.events("picture").size() >= 4; }));
}

TEST_F(ModelTest, ATabletWithAHugeAnswerIsCalledAgainAfterThreeSeconds) {
    // It answers the opening with 200 and a billion-byte body: the link gives up on it without
    // reading it, and the retry comes as for any failure.
    quillory::test::HostileTablet tablet([](auto& socket, quillory::test::HostileTablet& self) {
        quillory::test::HostileTablet::readRequest(socket);
        self.writeEndlessly(socket, "HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n", std::string(65536, 'x'));
    });
    writeSettings("address=" + tablet.address() + "\ntestPattern=true\n");
    launch();
    const State doesNotAnswer = State::failed(std::string(Sender::doesNotAnswerText));
    ASSERT_TRUE(waitFor([&] { return model->status() == doesNotAnswer; }));
    EXPECT_EQ(tablet.connections(), 1);
    main->advance(2900ms);
    EXPECT_EQ(connections->made, 1);
    main->advance(100ms);
    EXPECT_EQ(connections->made, 2);
    ASSERT_TRUE(waitFor([&] { return model->status() == doesNotAnswer && tablet.connections() == 2; }));
}

TEST_F(ModelTest, ADesktopThatAsksFirstHasTheIPadCalledOnlyOnceItGrantedAndToldWhatItGranted) {
    StandIn tablet({});
    const std::string chooser = "Select a window or screen\u2026";
    screen->setAsks(true);
    screen->setContent(desk({window(1, chooser, "")}, 0));
    writeSettings("address=" + tablet.address() + "\nsource=w1\n");
    launch();
    model->refresh();
    ASSERT_TRUE(waitFor([&] { return model->selectedSource().has_value(); }));

    // The desktop's dialog is open: sharing is on, but nothing goes to the iPad yet.
    screen->nextHoldStart = true;
    screen->nextSharedName = "Whole screen";
    model->startSending();
    ASSERT_TRUE(waitFor([&] { return screen->lastStream() && screen->lastStream()->startHeld(); }));
    EXPECT_TRUE(model->sending());
    EXPECT_TRUE(model->starting());
    main->runUntil([] { return false; }, 300ms);
    EXPECT_EQ(connections->made, 0);
    EXPECT_EQ(model->status(), State::idle());

    // The person chose; the desktop lists its grant from now on.
    screen->setContent(
        desk({window(1, chooser, ""), window(2, "Last shared window or screen", "1920 \u00d7 1080")}, 0));
    screen->lastStream()->answerStart();
    ASSERT_TRUE(waitFor([&] { return model->status() == State::connected(); }));
    EXPECT_FALSE(model->starting());
    ASSERT_TRUE(tablet.waitForEvents("hello", 1, 5s));
    EXPECT_EQ(name(tablet.events("hello")[0]), "Whole screen");
    EXPECT_EQ(model->pictureName(), "Whole screen");
    // Listed at once, first, without the user asking for the list again.
    ASSERT_TRUE(waitFor([&] { return model->sources().size() == 2; }));
    EXPECT_EQ(model->sources().front().title, "Last shared window or screen \u2013 1920 \u00d7 1080");
    EXPECT_EQ(model->selected(), "w1");
}

TEST_F(ModelTest, ARefusedDialogNeverCallsTheIPad) {
    StandIn tablet({});
    screen->setAsks(true);
    screen->setContent(desk({window(1, "Select a window or screen\u2026", "")}, 0));
    writeSettings("address=" + tablet.address() + "\nsource=w1\n");
    launch();
    model->refresh();
    ASSERT_TRUE(waitFor([&] { return model->selectedSource().has_value(); }));
    screen->nextStartError = platform::Error{"portal", 2, "Screen sharing wasn't allowed."};
    model->startSending();
    ASSERT_TRUE(waitFor([&] { return !model->sending(); }));
    EXPECT_EQ(model->error(), "Screen sharing wasn't allowed.");
    EXPECT_FALSE(model->starting());
    EXPECT_EQ(connections->made, 0);
}

TEST_F(ModelTest, ATabletThatBreaksTheRulesIsToldSoAtOnceAndCalledAgainAfterThreeSeconds) {
    // Each time, right after the opening, a frame masked as only a client's may be.
    quillory::test::HostileTablet tablet([](auto& socket, quillory::test::HostileTablet& self) {
        if (!quillory::test::HostileTablet::acceptWebSocket(socket)) return;
        // It serves one connection at a time: this one ends once the app has closed it.
        if (self.writeAll(socket, std::string("\x82\x82\x01\x02\x03\x04\x61\x62", 8))) self.readCloseCode(socket);
    });
    writeSettings("address=" + tablet.address() + "\ntestPattern=true\n");
    launch();
    const State unreadable = State::failed(std::string(Sender::unreadableText));
    ASSERT_TRUE(waitFor([&] { return model->status() == unreadable; }));
    EXPECT_EQ(tablet.connections(), 1);
    main->advance(2900ms);
    EXPECT_EQ(connections->made, 1);
    main->advance(100ms);
    EXPECT_EQ(connections->made, 2);
    ASSERT_TRUE(waitFor([&] { return model->status() == unreadable && tablet.connections() == 2; }));
}
