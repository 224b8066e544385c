/*
 * Drives the model through launch, address entry, choice of source, permission and sharing, on a
 * main queue that the tests run by hand and with fake screen, clipboard and workspace. What a
 * launch should find, such as stored settings, clipboard text or windows, is put in place before
 * launch(), which builds the model and runs the queue until idle. Afterwards the fixture's
 * callback collects field changes and statuses, which the tests compare with the settings file and
 * the number of connections made. Listing, capture and link results arrive through the queue, so
 * tests run it or wait before checking them. Retry delays are stepped over with advance(), to the
 * millisecond.
 */
#include "ModelFixture.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace quillory_test;
using Field = Model::Field;

namespace {

// An overlay address whose picture port nobody listens on: connections are refused.
std::string unreachableAddress() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind lets the kernel pick a free one.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Reads back the port the kernel picked. The socket never listens and is closed at once, so a
    // connection to that port is refused.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // One below the freed port: if the kernel gave 40001, the address says 40000 and the port just
    // above it is the one known to be free.
    return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port) - 1) + "/abcdef";
}

const std::string goneText = "That window or screen is no longer there. Pick it again.";

}  // namespace

// No settings, no clipboard text and no refresh: the list stays empty, no choice is written to the
// file and nothing connects.
TEST_F(ModelTest, FirstLaunchWithAnEmptyClipboard) {
    launch();
    EXPECT_EQ(model->address(), "");
    EXPECT_EQ(model->selected(), std::nullopt);
    EXPECT_TRUE(model->sources().empty());
    EXPECT_FALSE(model->sending());
    EXPECT_EQ(model->status(), State::idle());
    EXPECT_EQ(model->error(), std::nullopt);
    EXPECT_TRUE(model->canRecord());
    EXPECT_FALSE(model->testPattern());
    EXPECT_EQ(model->pictureName(), "");
    EXPECT_EQ(settings().find("source"), std::string::npos);
    EXPECT_EQ(connections->made, 0);
}

TEST_F(ModelTest, LaunchAdoptsAnOverlayAddressFromTheClipboard) {
    const std::string kept = "http://10.0.0.2:8765/storedkey";
    struct Case {
        std::string clipboard;
        std::string address;  // after launch
    } cases[] = {
        {" \n http://192.168.1.20:8765/abcd1234/ \r\n", "http://192.168.1.20:8765/abcd1234/"},
        {"192.168.1.20:8765/abcd1234", "192.168.1.20:8765/abcd1234"},  // holds ":8765/"
        {"http://192.168.1.20:9000/abcdef", "http://192.168.1.20:9000/abcdef"},  // begins with "http://"
        {" http://192.168.1.20:9000/abcdef", kept},  // a space first: neither rule holds
        {" 192.168.1.20:9000/abcdef", kept},
        {"http://192.168.1.20:8765/abcde", kept},  // key too short: no overlay address
        {"a shopping list", kept},
        {"", kept},
        {"http://192.168.1.20:8765/" + std::string(4000, 'k'), kept},  // far too long for one
    };
    int n = 0;
    for (const auto& c : cases) {
        // Gives the nine cases files of their own, with suffixes 0 to 8, so an address adopted in
        // one case can't pass for the result of the next.
        freshSettings(std::to_string(n++));
        writeSettings("address=" + kept + "\n");
        pasteboard->text = c.clipboard;
        launch();
        EXPECT_EQ(model->address(), c.address) << '"' << c.clipboard << '"';
        EXPECT_TRUE(stored("address=" + c.address)) << settings();
    }
}

TEST_F(ModelTest, AStoredAddressTooLongForOneIsNotAdoptedAndTheErrorSaysWhy) {
    // 10 << 20 is 10,485,760 characters of key. The test pattern is on because that makes a launch
    // with a usable address share at once, so the checks below show that the refused address holds
    // sharing back.
    writeSettings("address=http://192.168.1.20:8765/" + std::string(10 << 20, 'k') + "\ntestPattern=true\n");
    launch();
    EXPECT_EQ(model->address(), "");
    EXPECT_EQ(model->error(), std::string(Model::storedAddressTooLongText));
    EXPECT_FALSE(model->sending());
    EXPECT_EQ(connections->made, 0);
}

TEST_F(ModelTest, PasteAndTypingStoreTheAddressAndNotifyOnlyRealChanges) {
    launch();
    pasteboard->text = "http://192.168.1.20:8765/abcd1234/\n";
    model->pasteAddress();
    EXPECT_EQ(model->address(), "http://192.168.1.20:8765/abcd1234/");
    EXPECT_EQ(count(Field::address), 1);
    // The trimmed text equals the current address, so the count of address changes stays at 1.
    model->pasteAddress();  // the same text again
    EXPECT_EQ(count(Field::address), 1);

    pasteboard->text = "not an address";
    model->pasteAddress();
    EXPECT_EQ(model->address(), "http://192.168.1.20:8765/abcd1234/");

    // Typing the same address again refreshes nothing but still stores it.
    writeSettings("address=edited elsewhere\n");
    // The file was changed behind the model's back, so finding the address there again proves that
    // an unchanged value is still written.
    model->setAddress("http://192.168.1.20:8765/abcd1234/");
    EXPECT_EQ(count(Field::address), 1);
    EXPECT_TRUE(stored("address=http://192.168.1.20:8765/abcd1234/")) << settings();
    model->setAddress("http://192.168.1.20:8765/abcd12345/");
    EXPECT_EQ(count(Field::address), 2);
}

TEST_F(ModelTest, SharingWithoutAChoiceTellsTheUserToPickOne) {
    writeSettings("address=" + unreachableAddress() + "\n");
    launch();
    model->startSending();
    main->runUntilIdle();
    EXPECT_EQ(model->error(), Model::pickFirstText);
    EXPECT_FALSE(model->sending());
    // The link starts before the missing choice is noticed, hence one connection although sharing
    // ends at once.
    EXPECT_EQ(connections->made, 1);  // the link was started, then stopped
    ASSERT_TRUE(waitFor([&] { return !statuses.empty() && statuses.back() == State::idle(); }));
    EXPECT_EQ(statuses.front(), State::connecting());
    // The message stays until the next start clears it.
    model->refresh();
    main->runUntilIdle();
    EXPECT_EQ(model->error(), Model::pickFirstText);
}

TEST_F(ModelTest, CaptureAndListingFailuresReachTheError) {
    screen->setContent(desk({window(9, "Editor", "Plan.txt")}));
    writeSettings("address=not an overlay address\nsource=w9\n");
    launch();
    model->refresh();
    // Two sources: the window and the one display that desk() adds by default.
    ASSERT_TRUE(waitFor([&] { return model->sources().size() == 2; }));
    ASSERT_EQ(model->selectedSource()->title, "Editor \u2013 Plan.txt");

    // The window closes before sharing starts.
    screen->setContent(desk({}));
    // No refresh came between, so the model still lists w9. The loss shows up when the capture
    // looks for the window.
    model->startSending();
    ASSERT_TRUE(waitFor([&] { return !model->sending(); }));
    EXPECT_EQ(model->error(), goneText);

    // The system stops a running capture: its reason is shown and sharing stops.
    screen->setContent(desk({window(9, "Editor", "Plan.txt")}));
    model->startSending();
    // Checked before the queue runs again: the start itself clears the old message.
    EXPECT_EQ(model->error(), std::nullopt);
    ASSERT_TRUE(waitFor([&] { return screen->lastStream() && screen->lastStream()->isRunning(); }));
    EXPECT_TRUE(model->sending());
    screen->lastStream()->stopByItself({"SCStreamErrorDomain", -3815, "The display went to sleep."});
    ASSERT_TRUE(waitFor([&] { return !model->sending(); }));
    EXPECT_EQ(model->error(), "The display went to sleep.");

    // A listing that fails keeps what was listed and does not touch sharing.
    screen->setContentError(platform::Error{"SCStreamErrorDomain", -3801, "The user declined."});
    // The failed listing replaces the message but leaves both sources and the choice in place.
    model->refresh();
    ASSERT_TRUE(waitFor([&] { return model->error() == "The user declined."; }));
    EXPECT_EQ(model->sources().size(), 2u);
    EXPECT_EQ(model->selected(), "w9");
}

TEST_F(ModelTest, RefreshMovesAChoiceThatIsNoLongerListed) {
    screen->setContent(desk({window(7, "Notes", "10"), window(8, "Notes", "9")}));
    writeSettings("source=w8\n");
    launch();
    model->refresh();
    ASSERT_TRUE(waitFor([&] { return model->sources().size() == 3; }));
    EXPECT_EQ(model->selected(), "w8");  // still listed: it stays
    // A choice that survives the refresh is not announced as a change.
    EXPECT_EQ(count(Field::selected), 0);
    EXPECT_EQ(model->sources()[0].title, "Whole screen");

    screen->setContent(desk({window(7, "Notes", "10")}));
    model->refresh();
    ASSERT_TRUE(waitFor([&] { return model->sources().size() == 2; }));
    // The lost window's place goes to the first entry, the whole screen, and the new choice is
    // stored too.
    EXPECT_EQ(model->selected(), "d1");
    EXPECT_TRUE(stored("source=d1"));

    // Unlike desk({}), this has no display either, so there is nothing to move the choice to and
    // its key leaves the file.
    screen->setContent({});
    model->refresh();
    ASSERT_TRUE(waitFor([&] { return model->sources().empty(); }));
    EXPECT_EQ(model->selected(), std::nullopt);
    EXPECT_EQ(settings().find("source"), std::string::npos) << settings();
}

TEST_F(ModelTest, AChoiceOfTheDesktopsKeptUnderItsFormerNameStillSelectsIt) {
    using Case = platform::screencapture::DesktopChoice::Case;
    // No displays or windows, so the two sources awaited below are exactly these two choices.
    platform::screencapture::ShareableContent content;
    content.desktopChoices = {{Case::lastGrant, "Last shared window or screen", std::nullopt, 1920, 1080},
                              {Case::askTheDesktop, "Select a window or screen\u2026", std::nullopt, 1920, 1080}};
    screen->setContent(content);
    writeSettings("source=w1\n");
    launch();
    model->refresh();
    ASSERT_TRUE(waitFor([&] { return model->sources().size() == 2; }));
    ASSERT_TRUE(model->selectedSource());
    // The stored "w1" finds the second entry, so it is matched by meaning and not by position. The
    // old name stays in the file, as the choice itself did not change.
    EXPECT_EQ(model->selectedSource()->kind, Source::Kind::askTheDesktop());
    EXPECT_EQ(count(Field::selected), 0);
    EXPECT_TRUE(stored("source=w1"));

    model->setSelected("last");
    EXPECT_EQ(model->selectedSource()->kind, Source::Kind::lastGrant());
    EXPECT_TRUE(stored("source=last"));
}

TEST_F(ModelTest, ScreenRecordingPermission) {
    screen->setContent(desk({window(7, "Notes", "a")}));
    // The first value is the access held now, the second what a request will bring. A refused
    // request opens the settings page; a granted one does not.
    screen->setAccess(false, false);
    launch();
    EXPECT_FALSE(model->canRecord());
    model->refresh();
    main->runUntilIdle();
    EXPECT_TRUE(model->sources().empty());  // not listed without permission

    model->requestScreenRecording();
    EXPECT_EQ(workspace->opened, std::vector<std::string>{platform::app::Workspace::screenRecordingSettings});
    EXPECT_FALSE(model->canRecord());

    screen->setAccess(false, true);
    model->requestScreenRecording();
    EXPECT_EQ(workspace->opened.size(), 1u);  // granted: no settings page
    EXPECT_TRUE(model->canRecord());
    EXPECT_TRUE(model->sources().empty());  // the list waits for the next refresh
}

// A new failure restarts the three-second wait instead of adding a second one. With failures at 0
// s and 1 s, nothing happens at 3 s and the next attempt comes at 4 s. That one fails at once, so
// the third comes at 7 s.
TEST_F(ModelTest, ABurstOfFailuresGivesOneAttemptThreeSecondsAfterTheLast) {
    ASSERT_TRUE(launchWithNotesChosen("no address at all"));
    model->startSending();
    ASSERT_TRUE(waitFor([&] { return screen->lastStream() && screen->lastStream()->isRunning(); }));
    const State notAnAddress = State::failed(std::string(Sender::notAnOverlayAddressText));
    ASSERT_EQ(model->status(), notAnAddress);
    // Each attempt of the link ends in the same failure, as the text is no address.
    auto attempts = [&] { return int(std::count(statuses.begin(), statuses.end(), notAnAddress)); };
    ASSERT_EQ(attempts(), 1);

    main->advance(1s);
    // A failure with another text, so attempts() does not count it and still counts real attempts
    // of the link.
    model->linkStateChanged(State::failed(std::string(Sender::closedText)));
    main->advance(2900ms);  // 3.9 s after the first failure, 2.9 s after the second
    EXPECT_EQ(attempts(), 1);
    main->advance(100ms);
    EXPECT_EQ(attempts(), 2);
    EXPECT_EQ(model->status(), notAnAddress);
    EXPECT_EQ(model->error(), std::nullopt);  // link failures show as the status only
    main->advance(2999ms);
    EXPECT_EQ(attempts(), 2);
    main->advance(1ms);
    EXPECT_EQ(attempts(), 3);
    EXPECT_TRUE(model->sending());
    EXPECT_TRUE(screen->lastStream()->isRunning());  // a retry restarts only the link
}

TEST_F(ModelTest, AnUnreachableTabletIsTriedAgainEveryThreeSecondsUntilStop) {
    ASSERT_TRUE(launchWithNotesChosen(unreachableAddress()));
    model->startSending();
    const State doesNotAnswer = State::failed(std::string(Sender::doesNotAnswerText));
    for (int attempt = 1; attempt <= 3; ++attempt) {
        ASSERT_TRUE(waitFor([&] { return model->status() == doesNotAnswer; })) << attempt;
        EXPECT_EQ(connections->made, attempt);
        main->advance(2999ms);
        EXPECT_EQ(connections->made, attempt);
        // Cleared just before the timer fires, so the list compared below holds this retry's
        // statuses alone: idle, connecting, failed.
        statuses.clear();
        main->advance(1ms);
        EXPECT_EQ(connections->made, attempt + 1);
        ASSERT_TRUE(waitFor([&] { return model->status() == doesNotAnswer; }));
        EXPECT_EQ(statuses, (std::vector<State>{State::idle(), State::connecting(), doesNotAnswer}));
    }

    // Stopped during the wait: the pending attempt never happens.
    const int made = connections->made;
    // One second into the three-second wait. The ten seconds after the stop go well past the
    // moment the retry was due.
    main->advance(1s);
    model->stopSending();
    main->advance(10s);
    EXPECT_EQ(connections->made, made);
    EXPECT_EQ(model->status(), State::idle());
    EXPECT_FALSE(model->sending());
}

TEST_F(ModelTest, ACaptureThatComesUpAfterStopIsStoppedToo) {
    ASSERT_TRUE(launchWithNotesChosen("no address"));
    // Both tasks run back to back: the stop reaches the capture before the stream it starts exists.
    model->startSending();
    model->stopSending();
    main->runUntilIdle();
    ASSERT_TRUE(waitFor([&] { return screen->lastStream() != nullptr; }));
    // The condition never holds, so this runs the queue for the full 300 ms and gives a late start
    // the time to show itself.
    main->runUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_FALSE(screen->lastStream()->isRunning());
    EXPECT_FALSE(model->sending());
}
