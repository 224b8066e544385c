// A screen-cast portal that takes calls and never answers them, or answers with an error
// (tests/support/fake-screencast-portal.py on the sandbox's session bus, isolated.sh --pipewire):
// nothing waits for it without end, each step that needs no answer from the person has a deadline,
// and a refusal by the person reads differently from a failure of the portal.
#include "platform/base/ChildProcess.h"
#include "platform/dispatch/testing/ManualQueue.h"
#include "platform/screencapture/portal/PortalService.h"
#include "platform/screencapture/testing/FakeService.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

using namespace std::chrono_literals;
namespace sc = platform::screencapture;
namespace portal = sc::portal;
using Clock = std::chrono::steady_clock;

namespace {

// Runs the portal-backed capture service against a scripted portal process and checks the error
// text, the time taken and the calls that arrived. Each test starts a FakePortal with behaviour
// words, builds a service from options(), and then starts a share through Started or asks for a
// listing. The portal process writes its calls to a log file, which called() reads back for the
// assertions. The portal has to be up before the service is used and has to outlive the share, so
// the FakePortal is declared before the service and the Started.
constexpr auto stepLimit = 1500ms;
// Compared in full with the error's text, so a change of wording in the service has to be made
// here too.
const std::string noAnswer = "The desktop's screen-cast portal doesn't answer.";

// QUILLORY_SANDBOX has to be set: a path can't be built from the null that getenv returns
// otherwise.
std::filesystem::path logPath() { return std::filesystem::path(std::getenv("QUILLORY_SANDBOX")) / "fake-portal.log"; }

// Another process appends to the log, so it is read afresh from the start on each call. A file
// that doesn't exist yet gives an empty list, which is what the wait for "ready" relies on.
std::vector<std::string> calls() {
    std::ifstream log(logPath());
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    return lines;
}

// rfind with position 0 can match only at the line's beginning, so "Start" finds "Start x11:5a"
// but not a line that has the word further in.
bool called(const std::string& prefix) {
    for (const auto& line : calls())
        if (line.rfind(prefix, 0) == 0) return true;
    return false;
}

// The fake portal, owning the portal's name for as long as it lives.
struct FakePortal {
    // Held by pointer because the process may start only after the constructor's body has removed
    // the old log.
    std::unique_ptr<platform::ChildProcess> process;
    // The log of the case before must be gone first: its "ready" line would end the wait below
    // before this portal owns the name.
    explicit FakePortal(std::vector<std::string> behaviour) {
        std::filesystem::remove(logPath());
        std::vector<std::string> argv{"/usr/bin/python3",
                                      std::string(std::getenv("QUILLORY_SOURCE_DIR")) +
                                          "/tests/support/fake-screencast-portal.py",
                                      logPath().string()};
        argv.insert(argv.end(), behaviour.begin(), behaviour.end());
        process = std::make_unique<platform::ChildProcess>(argv);
        // At most 200 waits of 25 ms, so five seconds for Python to start and for the portal to
        // report itself.
        for (int i = 0; i < 200 && !called("ready"); ++i) std::this_thread::sleep_for(25ms);
        // An ASSERT can't be used in a constructor, since it returns a value; the test goes on and
        // the portal's own error output explains the failure.
        EXPECT_TRUE(called("ready")) << process->errors();
    }
    ~FakePortal() { process->stop(); }
};

// Made on the test's thread, which is the main queue here; nothing runs on it.
std::shared_ptr<platform::dispatch::Queue> mainQueue() {
    return std::make_shared<platform::dispatch::testing::ManualQueue>("main");
}

portal::PortalOptions options(std::shared_ptr<platform::dispatch::Queue> main, std::string parent = {},
                              std::vector<sc::Rect> monitors = {}) {
    portal::PortalOptions o(std::move(main), nullptr);
    // The tests work out their waits from this same constant, so the deadline and the time allowed
    // for it change together.
    o.stepLimit = stepLimit;
    // The string and the monitor list are captured by value, because the service calls these after
    // options() has returned.
    o.parentWindow = [parent] { return parent; };
    o.monitors = [monitors] { return monitors; };
    return o;
}

sc::ContentFilter chooser() {
    return sc::ContentFilter::chosenByDesktop({sc::DesktopChoice::Case::askTheDesktop, "", {}, 1920, 1080});
}

// A share's start, and how long it took to answer.
struct Started {
    std::shared_ptr<sc::Stream> stream;
    std::promise<platform::OptionalError> promise;
    // Declared after the promise because members are initialised in that order and this one is
    // taken from it.
    std::future<platform::OptionalError> future = promise.get_future();
    Clock::time_point begun = Clock::now();

    explicit Started(const std::shared_ptr<sc::Service>& service) : stream(service->makeStream(chooser(), {}, {})) {
        // The completion holds this object's address and sets a promise that can be set only once:
        // a Started must not be moved, and a second answer would throw.
        stream->startCapture([this](platform::OptionalError error) { promise.set_value(std::move(error)); });
    }
    // The outer optional says whether an answer came within the limit, the inner one whether that
    // answer was an error. After a timeout it can be called again; after an answer it can't, since
    // get() empties the future.
    std::optional<platform::OptionalError> wait(std::chrono::milliseconds limit) {
        if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
        return future.get();
    }
    // Blocks until the stop is answered, for ten seconds at most, so destroying a Started also
    // measures how long a stop takes.
    ~Started() {
        std::promise<void> stopped;
        stream->stopCapture([&](platform::OptionalError) { stopped.set_value(); });
        stopped.get_future().wait_for(10s);
    }
};

}  // namespace

// Each case spoils one step and lets the steps before it succeed. Start=hang belongs here, while
// Start=silent doesn't: that one is the open dialog, which the next test leaves waiting.
TEST(PortalUnanswered, EachStepThatNeedsNoPersonHasADeadlineAndItsEndSaysSo) {
    struct Case {
        const char* behaviour;
        const char* lastCall;
    } cases[] = {
        {"Properties=hang", "GetAll"},
        {"CreateSession=hang", "CreateSession"},
        {"CreateSession=silent", "CreateSession"},
        {"SelectSources=hang", "SelectSources"},
        {"SelectSources=silent", "SelectSources"},
        {"Start=hang", "Start"},
        {"OpenPipeWireRemote=hang", "OpenPipeWireRemote"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        FakePortal fake({c.behaviour});
        auto service = portal::makePortalService(options(mainQueue()));
        Started start(service);
        // 4 × 1500 ms + 5 s = 11 s, room for several steps to use up their deadlines on a slow
        // machine.
        const auto error = start.wait(4 * stepLimit + 5s);
        ASSERT_TRUE(error) << "no answer at all";
        // The first check was for any answer, this one is for an error in it; the next line
        // dereferences both.
        ASSERT_TRUE(*error);
        EXPECT_EQ((*error)->localizedDescription, noAnswer);
        // Shows that the share got as far as the spoiled step and didn't fail at an earlier one
        // with the same text.
        EXPECT_TRUE(called(c.lastCall));
    }
}

TEST(PortalUnanswered, TheDialogWaitsForThePersonAsLongAsTheyTakeAndAStopEndsItAtOnce) {
    FakePortal fake({"Start=silent"});
    auto service = portal::makePortalService(options(mainQueue(), "x11:5a"));
    // On the heap so that the share can be ended in the middle of the test, while the portal still
    // runs and can log the closes.
    auto start = std::make_unique<Started>(service);
    // 3 × 1500 ms = 4.5 s without an answer: a deadline of the ordinary length on this step would
    // have ended the share by now.
    EXPECT_FALSE(start->wait(3 * stepLimit));
    // The dialog belongs to the window given.
    EXPECT_TRUE(called("Start x11:5a"));
    const auto stopping = Clock::now();
    // Runs the destructor, which gives up after 10 s; the 5 s bound below therefore tells an
    // answered stop from one that was only waited out.
    start.reset();
    EXPECT_LT(Clock::now() - stopping, 5s);
    // The dialog goes with the share.
    // The two closes reach the portal one after the other.
    for (int i = 0; i < 100 && !(called("Request.Close") && called("Session.Close")); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(called("Request.Close"));
    EXPECT_TRUE(called("Session.Close"));
}

// Response code 1 is the portal's sign that the person cancelled, 2 that the request ended in some
// other way. The last case is an error reply instead of a response, and its message appears in the
// parentheses.
TEST(PortalUnanswered, ARefusalByThePersonReadsOtherwiseThanAFailureOfThePortal) {
    struct Case {
        const char* behaviour;
        const char* text;
    } cases[] = {
        {"Start=respond-1", "Screen sharing wasn't allowed: the desktop's dialog was refused or closed."},
        {"Start=respond-2", "The desktop couldn't start the screen sharing (its portal reported an error)."},
        {"SelectSources=respond-2", "The desktop couldn't start the screen sharing (its portal reported an error)."},
        {"Start=error", "The desktop couldn't start the screen sharing (the backend fell over)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        FakePortal fake({c.behaviour});
        auto service = portal::makePortalService(options(mainQueue()));
        Started start(service);
        const auto error = start.wait(10s);
        ASSERT_TRUE(error);
        ASSERT_TRUE(*error);
        EXPECT_EQ((*error)->localizedDescription, c.text);
    }
}

TEST(PortalUnanswered, APortalThatNeverAnswersHoldsNothingBackAndTheFallbackLists) {
    FakePortal fake({"Properties=hang"});
    auto main = mainQueue();
    // The listing alone says it: the portal's own.
    auto service = portal::makePortalService(options(main));
    std::promise<platform::OptionalError> listed;
    const auto begun = Clock::now();
    service->getShareableContent(true, true, [&](sc::ShareableContent, platform::OptionalError error) {
        listed.set_value(std::move(error));
    });
    // The listing may have been answered already; the promise keeps the result, so taking the
    // future afterwards loses nothing.
    auto future = listed.get_future();
    ASSERT_EQ(future.wait_for(stepLimit + 5s), std::future_status::ready);
    const auto error = future.get();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription, noAnswer);
    // The lower bound shows that the deadline ended the wait, not some immediate failure; 100 ms
    // are allowed for imprecise timing.
    EXPECT_GE(Clock::now() - begun, stepLimit - 100ms);

    // Where XWayland runs, the X11 backend takes over; choosing it asks the portal off the caller's thread.
    auto fallback = std::make_shared<sc::testing::FakeService>();
    sc::ShareableContent content;
    // The number 7 marks the fallback's display, so finding it in the result proves which backend
    // made the listing.
    content.displays.push_back({7, 1920, 1080, {0, 0, 1920, 1080}});
    fallback->setContent(content);
    // Taken before the service is made, so both 500 ms checks cover everything since. With a
    // portal that hangs for 1500 ms, one wait for it on this thread would exceed them.
    const auto made = Clock::now();
    auto wayland = portal::makeWaylandService(options(main), fallback);
    EXPECT_TRUE(wayland->preflightScreenCaptureAccess());
    EXPECT_LT(Clock::now() - made, 500ms);
    std::promise<sc::ShareableContent> fallbackListed;
    wayland->getShareableContent(true, true, [&](sc::ShareableContent c, platform::OptionalError) {
        fallbackListed.set_value(std::move(c));
    });
    EXPECT_LT(Clock::now() - made, 500ms);
    auto fallbackFuture = fallbackListed.get_future();
    ASSERT_EQ(fallbackFuture.wait_for(stepLimit + 5s), std::future_status::ready);
    const auto shown = fallbackFuture.get();
    ASSERT_EQ(shown.displays.size(), 1u);
    EXPECT_EQ(shown.displays[0].displayID, 7u);
}

TEST(PortalUnanswered, TheGrantIsNamedAsWhatTheDesktopSaysItIs) {
    // The fake grants 640 × 480 at its position.
    const std::vector<sc::Rect> one{{0, 0, 1920, 1080}}, two{{0, 0, 1920, 1080}, {1920, 0, 640, 480}};
    // The name follows from the grant's kind, position and size. At 1920,0 the second list has a
    // 640 × 480 monitor, so the grant is "Screen 2"; at 0,0 the monitor is 1920 × 1080, which
    // doesn't fit, and the general name is used. A window stays "Window" even at a monitor's
    // position.
    struct Case {
        std::vector<std::string> grant;
        std::vector<sc::Rect> monitors;
        const char* name;
    } cases[] = {
        {{"Source=1"}, one, "Whole screen"},
        {{"Source=2"}, one, "Window"},
        {{"Source=1", "Position=1920,0"}, two, "Screen 2"},
        {{"Source=1", "Position=0,0"}, two, "Whole screen"},  // no monitor of that size there
        {{"Source=2", "Position=1920,0"}, two, "Window"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.grant.back() + " " + c.name);
        FakePortal fake(c.grant);
        auto service = portal::makePortalService(options(mainQueue(), "", c.monitors));
        Started start(service);
        // This portal's PipeWire connection leads nowhere: what matters is what the grant was called.
        ASSERT_TRUE(start.wait(20s));
        // Read while the share object still lives, and whether or not the start succeeded: the
        // check above only asks that it was answered.
        EXPECT_EQ(start.stream->sharedName(), c.name);
    }
}
