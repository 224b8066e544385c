/*
 * Checks how a snapshot of shareable content turns into the entries a user can pick: which windows
 * stay, how entries are titled and ordered, and which stored string finds an entry again. The
 * filter, title and order tests fill a sc::ShareableContent by hand and compare what makeSources
 * returns, so they need neither a service nor a queue. The last test goes through listSources with
 * a fake service and a hand-run queue, to show where the completion runs and how a service error
 * arrives.
 */
#include "CaptureSources.h"
#include "platform/dispatch/testing/ManualQueue.h"
#include "platform/screencapture/testing/FakeService.h"

#include <gtest/gtest.h>

namespace sc = platform::screencapture;
using platform::dispatch::testing::ManualQueue;

namespace {

const std::string ownID = "com.norvash.pellux.mac";

// The defaults describe a window that makeSources keeps (800 by 600, layer 0, on screen), so a
// test spells out just the property it is about. Without an app the window has no owning
// application at all.
sc::Window window(std::uint32_t id, std::optional<std::string> app, std::optional<std::string> title,
                  double width = 800, double height = 600, int layer = 0, bool onScreen = true) {
    sc::Window w;
    w.windowID = id;
    w.frame = {0, 0, width, height};
    w.title = std::move(title);
    w.windowLayer = layer;
    w.isOnScreen = onScreen;
    if (app) w.owningApplication = sc::RunningApplication{"org.example." + *app, *app, 1};
    return w;
}

sc::Display display(std::uint32_t id) { return {id, 1920, 1080, {0, 0, 1920, 1080}}; }

std::vector<std::string> titles(const std::vector<Source>& sources) {
    std::vector<std::string> result;
    for (const auto& s : sources) result.push_back(s.title);
    return result;
}

}  // namespace

// The size limits are inclusive: 320 by 200 stays, while 319 columns or 199 rows are one too few
// even when the other side is ample. Layers on both sides of 0 are dropped.
TEST(CaptureSources, KeepsOnlyOnScreenNormalWindowsOfAtLeast320By200) {
    auto own = window(9, "Quillory", "Panel");
    // This window would pass the size, layer and visibility checks, so the bundle identifier alone
    // can be what removes it.
    own.owningApplication->bundleIdentifier = ownID;
    sc::ShareableContent content{{}, {
        window(1, "A", "exact", 320, 200),
        window(2, "B", "narrow", 319, 600),
        window(3, "C", "low", 800, 199),
        window(4, "D", "dock", 800, 600, 20),
        window(5, "E", "below", 800, 600, -1),
        window(6, "F", "hidden", 800, 600, 0, false),
        own,
        window(7, std::nullopt, "ownerless"),
    }};
    const auto sources = makeSources(content, ownID);
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[0].kind, Source::Kind::window(1));
    // A window without an owner is kept as long as the application knows its own identifier,
    // because a missing identifier then differs from ownID.
    EXPECT_EQ(sources[1].kind, Source::Kind::window(7));

    // Without a bundle identifier of its own, the application counts ownerless windows as its own.
    const auto withoutOwn = makeSources(content, std::nullopt);
    ASSERT_EQ(withoutOwn.size(), 2u);
    // The two ownership results swap: window 9 now counts as foreign and stays, and window 7 drops
    // out because its missing identifier equals the missing own one.
    EXPECT_EQ(withoutOwn[1].kind, Source::Kind::window(9));
}

// An empty window title counts as a missing one, so no dangling dash is left behind. "Window"
// stands in for the application when there is no owner.
TEST(CaptureSources, TitlesNameTheApplicationAndTheWindow) {
    struct Case {
        std::optional<std::string> app, title;
        std::string expected;
    };
    const Case cases[] = {
        {"Editor", "Plan.txt", "Editor \u2013 Plan.txt"},
        {"Editor", "", "Editor"},
        {"Editor", std::nullopt, "Editor"},
        {std::nullopt, "Untitled", "Window \u2013 Untitled"},
        {std::nullopt, std::nullopt, "Window"},
    };
    for (const auto& c : cases) {
        const auto sources = makeSources({{}, {window(4711, c.app, c.title)}}, ownID);
        ASSERT_EQ(sources.size(), 1u);
        EXPECT_EQ(sources[0].title, c.expected);
        // The id is "w" followed by the window number and does not depend on the title.
        EXPECT_EQ(sources[0].id(), "w4711");
    }
}

// Case is ignored and digits compare as numbers. A plain byte comparison would put "Notes" before
// "archive" and "10" before "9".
TEST(CaptureSources, SortsWindowsLikeAFileBrowserAndKeepsTheServicesOrderForEqualTitles) {
    sc::ShareableContent content{{}, {
        window(1, "Notes", "10"), window(2, "notes", "9"), window(3, "Browser", std::nullopt),
        window(4, "Notes", "9"), window(5, "archive", std::nullopt),
    }};
    const auto sources = makeSources(content, ownID);
    EXPECT_EQ(titles(sources), (std::vector<std::string>{"archive", "Browser", "notes \u2013 9", "Notes \u2013 9",
                                                          "Notes \u2013 10"}));
    // "notes – 9" and "Notes – 9" rank as equal, so windows 2 and 4 must keep their incoming
    // order; an unstable sort could swap them.
    EXPECT_EQ(sources[2].kind, Source::Kind::window(2));
    EXPECT_EQ(sources[3].kind, Source::Kind::window(4));
}

// A lone display is called "Whole screen"; several are numbered by their position in the list, not
// by their display id.
TEST(CaptureSources, DisplaysComeFirstInTheServicesOrder) {
    EXPECT_EQ(titles(makeSources({{display(1)}, {}}, ownID)), (std::vector<std::string>{"Whole screen"}));
    EXPECT_EQ(makeSources({{display(1)}, {}}, ownID)[0].id(), "d1");
    // The ids 5, 2, 9 are deliberately unsorted: "Screen 1" has to be display 5, which sorting by
    // id would break.
    const auto sources = makeSources({{display(5), display(2), display(9)}, {window(3, "App", "x")}}, ownID);
    EXPECT_EQ(titles(sources), (std::vector<std::string>{"Screen 1", "Screen 2", "Screen 3", "App \u2013 x"}));
    EXPECT_EQ(sources[0].kind, Source::Kind::display(5));
    EXPECT_EQ(sources[1].kind, Source::Kind::display(2));
    EXPECT_TRUE(makeSources({}, ownID).empty());
}

TEST(CaptureSources, TheDesktopsOwnChoicesFollowTheDisplaysInTheServicesOrder) {
    using Case = sc::DesktopChoice::Case;
    sc::ShareableContent content{{display(1)}, {window(3, "App", "x")}, {}};
    // A detail text is joined to the title with a dash, and without one the title stands alone.
    // The 10 by 10 entry shows that the minimum size for windows does not apply to these choices.
    content.desktopChoices = {{Case::lastGrant, "Last shared window or screen", "800 \u00d7 600", 800, 600},
                              {Case::askTheDesktop, "Select a window or screen\u2026", std::nullopt, 1920, 1080},
                              {Case::lastGrant, "Small", std::nullopt, 10, 10}};
    const auto sources = makeSources(content, ownID);
    EXPECT_EQ(titles(sources),
              (std::vector<std::string>{"Whole screen", "Last shared window or screen \u2013 800 \u00d7 600",
                                        "Select a window or screen\u2026", "Small", "App \u2013 x"}));
    EXPECT_EQ(sources[1].kind, Source::Kind::lastGrant());
    EXPECT_EQ(sources[2].kind, Source::Kind::askTheDesktop());
    EXPECT_EQ(sources[1].id(), "last");
    EXPECT_EQ(sources[2].id(), "ask");
}

// Besides its own id, askTheDesktop also answers to "w1" and lastGrant to "w2". Real windows 1 and
// 2 answer to the same strings, so one stored value can match two sources, while a display never
// matches a "w" id here.
TEST(CaptureSources, AKeptChoiceNamesItsSourceAndTheDesktopsSharesKeepTheirFormerNames) {
    struct Case {
        Source::Kind kind;
        const char* stored;
        bool names;
    };
    const Case cases[] = {
        {Source::Kind::askTheDesktop(), "ask", true}, {Source::Kind::askTheDesktop(), "w1", true},
        {Source::Kind::askTheDesktop(), "w2", false}, {Source::Kind::lastGrant(), "last", true},
        {Source::Kind::lastGrant(), "w2", true},      {Source::Kind::lastGrant(), "w1", false},
        {Source::Kind::window(1), "w1", true},        {Source::Kind::window(2), "w2", true},
        {Source::Kind::window(1), "ask", false},      {Source::Kind::display(1), "w1", false},
        {Source::Kind::display(1), "d1", true},       {Source::Kind::lastGrant(), "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ((Source{c.kind, "t"}.isNamedBy(c.stored)), c.names) << Source{c.kind, "t"}.id() << " / " << c.stored;
}

TEST(CaptureSources, ListsOnScreenContentAndPassesErrorsThrough) {
    auto service = std::make_shared<sc::testing::FakeService>();
    service->setContent({{display(1)}, {window(2, "App", "a"), window(3, "App", "b", 800, 600, 0, false)}});
    auto main = std::make_shared<ManualQueue>("main");
    // Stays empty until the completion has run, which keeps "not called yet" apart from "called
    // with an empty list".
    std::optional<std::vector<Source>> result;
    platform::OptionalError failure;
    listSources(service, ownID, [&](std::vector<Source> sources, platform::OptionalError error) {
        EXPECT_TRUE(main->isCurrent());
        result = std::move(sources);
        failure = std::move(error);
    }, main);
    EXPECT_FALSE(result) << "completes on the given queue";
    main->runUntilIdle();
    ASSERT_TRUE(result);
    // Window 3 is off screen and must not appear.
    EXPECT_EQ(titles(*result), (std::vector<std::string>{"Whole screen", "App \u2013 a"}));
    ASSERT_EQ(service->contentRequests().size(), 1u);
    EXPECT_TRUE(service->contentRequests()[0].excludeDesktopWindows);
    EXPECT_TRUE(service->contentRequests()[0].onScreenWindowsOnly);

    const platform::Error error{"SCStreamErrorDomain", -3801, "The user declined TCCs for application, window, display capture"};
    service->setContentError(error);
    // No queue is passed this time, and the completion has already run when the call returns.
    listSources(service, ownID, [&](std::vector<Source> sources, platform::OptionalError e) {
        result = std::move(sources);
        failure = std::move(e);
    });
    EXPECT_EQ(failure, error);
    // The list from the first call was still in result, so finding it empty proves that the
    // failing call delivered an empty list along with the error.
    EXPECT_TRUE(result->empty());
}
