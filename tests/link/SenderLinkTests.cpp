// The link against the real tablet stand-in over loopback.
#include "Sender.h"

#include "platform/dispatch/testing/ManualQueue.h"
#include "platform/net/linux/BeastConnection.h"
#include "tools/tablet/Fingerprint.h"
#include "tools/tablet/testing/StandIn.h"
#include "tools/tablet/testing/TestPictures.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

using namespace std::chrono_literals;
using State = Sender::State;
using tablet::testing::StandIn;

namespace {

// The first is for an opening that never succeeds, the second for a link lost after it was
// connected.
const State doesNotAnswer = State::failed(std::string(Sender::doesNotAnswerText));
const State closed = State::failed(std::string(Sender::closedText));

// Runs the link over real sockets, so results arrive in their own time. Tests therefore wait on a
// condition with a time limit, running the main queue meanwhile, instead of checking right after a
// call.
class SenderLink : public ::testing::Test {
protected:
    // Must come before anything else that uses sender, which is null until then. It is separate
    // from the constructor so that a test can choose its own time limits.
    void make(platform::net::BeastOptions options = {}) {
        sender = Sender::make(main, platform::net::makeBeastConnectionFactory(options));
        sender->onState = [this](State state) { states.push_back(state); };
    }

    // Looks at the latest state only, so a state that is passed through quickly can be missed;
    // tests that care about the path compare the whole of states. Returns false when the time runs
    // out.
    bool waitForState(const State& state, std::chrono::milliseconds timeout = 10s) {
        return main->runUntil([&] { return !states.empty() && states.back() == state; }, timeout);
    }

    // Offers a picture the way the capture does: only when the link can take it.
    bool offer(std::vector<std::uint8_t> picture) {
        // A refused picture is simply dropped, and the caller learns of it from the result.
        if (!sender->canSend()) return false;
        sender->sendFrame(std::move(picture));
        return true;
    }

    std::shared_ptr<platform::dispatch::testing::ManualQueue> main =
        std::make_shared<platform::dispatch::testing::ManualQueue>();
    std::shared_ptr<Sender> sender;
    std::vector<State> states;
};

TEST_F(SenderLink, ConnectsGreetsFirstAndDeliversWholePictures) {
    // The stand-in also sends text messages and pings: they are read, answered and ignored.
    StandIn standIn({"--chatter", "20"});
    make();
    sender->start(standIn.address(), "Test pattern");
    ASSERT_TRUE(waitForState(State::connected()));
    EXPECT_EQ(states, (std::vector<State>{State::idle(), State::connecting(), State::connected()}));

    std::vector<std::string> sums;
    for (std::uint32_t i = 0; i < 4; ++i) {
        // Width and seed change with each picture (320, 384, 448, 512 wide), so a swapped or
        // repeated picture shows up in the checks below.
        auto picture = tablet::testing::makeJpeg(320 + 64 * static_cast<int>(i), 180, 40, i);
        // Taken before the picture is moved into the link, as its bytes can't be relied on
        // afterwards.
        sums.push_back(tablet::fingerprint(picture));
        ASSERT_TRUE(main->runUntil([&] { return sender->canSend(); }, 5s));
        sender->sendFrame(std::move(picture));
        // Waiting for each arrival before the next send keeps the window from filling.
        ASSERT_TRUE(standIn.waitForEvents("picture", i + 1, 5s));
    }
    sender->sendJSON({{"type", "source"}, {"name", "Terminal \u2013 bash"}});
    ASSERT_TRUE(standIn.waitForEvents("source", 1, 5s));
    ASSERT_TRUE(standIn.waitForEvents("pong", 2, 5s));

    std::vector<std::string> received;
    for (const auto& line : standIn.lines()) {
        // Keeps the lines that record what the link sent and leaves out others, such as pongs,
        // whose number varies. The kinds for bad or unexpected messages are listed too, so one of
        // those would break the count of six: one hello, four pictures, one source.
        for (const char* kind : {"hello ", "picture ", "source ", "invalid-picture ", "rejected ", "text "}) {
            if (line.rfind(kind, 0) == 0) received.push_back(line);
        }
    }
    ASSERT_EQ(received.size(), 6u);
    auto hello = StandIn::fields(received[0]);
    EXPECT_EQ(received[0].rfind("hello ", 0), 0u);
    EXPECT_EQ(hello["key"], standIn.key());
    EXPECT_EQ(hello["name"], "Test pattern");
    // Index 0 is the hello, so picture i is at 1 + i; for i = 2 that is the one 320 + 128 = 448
    // wide.
    for (std::size_t i = 0; i < 4; ++i) {
        auto picture = StandIn::fields(received[1 + i]);
        EXPECT_EQ(received[1 + i].rfind("picture ", 0), 0u);
        EXPECT_EQ(picture["fnv"], sums[i]);
        EXPECT_EQ(picture["width"], std::to_string(320 + 64 * i));
    }
    EXPECT_EQ(StandIn::fields(received[5])["name"], "Terminal \u2013 bash");
    EXPECT_TRUE(main->runUntil([&] { return sender->framesSent() == 4; }, 5s));
    EXPECT_EQ(states.back(), State::connected());
}

TEST_F(SenderLink, AnIPadThatDoesNotAnswer) {
    // A port nothing listens on (bound, so nobody else takes it meanwhile).
    const int closedPort = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, which lets the system pick a free one; getsockname() below reads back
    // which.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(closedPort, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    socklen_t length = sizeof local;
    getsockname(closedPort, reinterpret_cast<sockaddr*>(&local), &length);
    // The link connects to the port above the one in the address, so the address names one less:
    // with 40001 bound, it says 40000.
    const auto refusedAddress = "http://127.0.0.1:" + std::to_string(ntohs(local.sin_port) - 1) + "/abcdefgh/";

    StandIn stalling({"--stall-handshake"});
    StandIn refusing({"--refuse"});
    // Bounds the openings that would otherwise hang, well inside the ten seconds that
    // waitForState() allows.
    make({.openTimeout = 1000ms});
    // TEST-NET-1 is never routed: the connect fails at once or stalls until the time limit.
    const std::string unroutable = "http://192.0.2.1:8765/abcdefgh/";
    // Four ways of not answering: a refused connect, an unroutable host, a handshake that stalls
    // and one that is turned down. All must end in the same state, on one sender that is started
    // again each time.
    for (const auto& address : {refusedAddress, unroutable, stalling.address(), refusing.address()}) {
        SCOPED_TRACE(address);
        states.clear();
        sender->start(address, "Desk");
        ASSERT_TRUE(waitForState(doesNotAnswer));
        EXPECT_EQ(states, (std::vector<State>{State::idle(), State::connecting(), doesNotAnswer}));
        EXPECT_FALSE(sender->canSend());
    }
    // Held open until every address has been tried, so that the port stays taken.
    close(closedPort);
}

TEST_F(SenderLink, TheIPadClosesTheConnection) {
    StandIn standIn({"--close-after", "2"});
    make();
    sender->start(standIn.address(), "Desk");
    ASSERT_TRUE(waitForState(State::connected()));
    for (std::uint32_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(main->runUntil([&] { return sender->canSend(); }, 5s));
        sender->sendFrame(tablet::testing::makeJpeg(160, 90, 0, i));
    }
    // Nobody calls stop() here, so the link has to notice the close by itself.
    ASSERT_TRUE(waitForState(closed));
    EXPECT_FALSE(sender->canSend());
    EXPECT_TRUE(standIn.waitForEvents("picture", 2, 5s));
}

TEST_F(SenderLink, StopWhileConnectingStaysIdle) {
    StandIn stalling({"--stall-handshake"});
    // Long enough that a loaded machine still stops before the limit.
    make({.openTimeout = 1500ms});
    // Taken before the start, so the wait below ends at least 500 ms after the 1500 ms limit,
    // however long the steps between took.
    const auto started = std::chrono::steady_clock::now();
    sender->start(stalling.address(), "Desk");
    ASSERT_TRUE(stalling.waitForEvents("stalling", 1, 5s));
    sender->stop();
    // Past the opening's time limit: the dropped connection reports nothing.
    main->runUntil([] { return false; }, std::chrono::duration_cast<std::chrono::milliseconds>(
                                              started + 2000ms - std::chrono::steady_clock::now()));
    // The last idle comes from the stop; a time limit still running would have added a failure
    // after it.
    EXPECT_EQ(states, (std::vector<State>{State::idle(), State::connecting(), State::idle()}));
}

TEST_F(SenderLink, ASlowReaderGetsFewerPicturesNeverLateOnes) {
    // About 1.5 pictures a second get through; 15 a second are offered.
    const auto picture = tablet::testing::makeJpeg(640, 480, 160, 7, 85);
    // Bytes per second: a picture of 100,000 bytes would give 150,000. The small receive buffer
    // keeps the system from taking in many pictures ahead of the reader.
    const auto rate = static_cast<long long>(picture.size() * 3 / 2);
    StandIn standIn({"--read-rate", std::to_string(rate), "--recv-buffer", "16384"});
    make();
    sender->start(standIn.address(), "Desk");
    ASSERT_TRUE(waitForState(State::connected()));

    int accepted = 0, refused = 0;
    for (int tick = 0; tick < 30; ++tick) {  // two seconds at 15 a second
        // Read before offering: completions may lower the count between two reads, nothing raises it.
        const auto inFlight = sender->inFlight();
        if (offer(picture)) {
            ++accepted;
        } else {
            // The count was read before the offer and can only have fallen since, so a refusal
            // means it was 2 at that read as well.
            ++refused;
            EXPECT_EQ(inFlight, 2);  // the window is the only reason to refuse
        }
        std::this_thread::sleep_for(66ms);
    }
    std::printf("slow reader: %d of 30 pictures of %zu bytes taken at %lld bytes/s\n", accepted, picture.size(), rate);
    EXPECT_GT(refused, 0);
    // About three pictures cross in the two seconds, two more fit the window, and socket buffers
    // hold some. Half of the 30 leaves room for that, yet a link that queued without limit would
    // go past it.
    EXPECT_LT(accepted, 15);
    // Only what was accepted ever arrives, every picture whole.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    // Pictures accepted last are still crossing when the offers end, so they get time to arrive;
    // the deadline keeps a lost one from hanging the test.
    while (standIn.events("picture").size() < static_cast<std::size_t>(accepted) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    // Equality covers both directions: no accepted picture is lost, and no refused one arrives
    // later.
    EXPECT_EQ(standIn.events("picture").size(), static_cast<std::size_t>(accepted));
    EXPECT_TRUE(standIn.events("invalid-picture").empty());
    // The same picture was offered every time, so one fingerprint fits all.
    for (const auto& line : standIn.events("picture")) EXPECT_EQ(StandIn::fields(line)["fnv"], tablet::fingerprint(picture));
}

TEST_F(SenderLink, CompletionsAfterStopLeaveNothingInFlight) {
    const auto picture = tablet::testing::makeJpeg(640, 480, 160, 3, 85);
    // Slow enough that both pictures are still in flight when the window is checked and the link
    // stopped.
    StandIn standIn({"--read-rate", "20000", "--recv-buffer", "8192"});
    make();
    sender->start(standIn.address(), "Desk");
    ASSERT_TRUE(waitForState(State::connected()));
    ASSERT_TRUE(offer(picture));
    ASSERT_TRUE(offer(picture));
    EXPECT_FALSE(sender->canSend());
    sender->stop();
    // The cancelled sends complete with errors after the reset.
    main->runUntil([] { return false; }, 300ms);
    // The stop and the late errors both concern the same two sends; together they must leave 0,
    // not a negative count.
    EXPECT_EQ(sender->inFlight(), 0);
    sender->start(standIn.address(), "Desk");
    ASSERT_TRUE(waitForState(State::connected()));
    // The new connection starts with its whole window, with nothing carried over from the stopped
    // one.
    EXPECT_TRUE(sender->canSend());
    EXPECT_EQ(sender->inFlight(), 0);
}

}  // namespace
