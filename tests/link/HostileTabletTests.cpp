// The link against tablets that misbehave on purpose: what they send is bounded, and a tablet
// that stops taking part is noticed, each ending as the link's failure so the retry takes over.
#include "Sender.h"

#include "platform/dispatch/testing/ManualQueue.h"
#include "platform/net/linux/BeastConnection.h"
#include "HostileTablet.h"
#include "tools/tablet/testing/StandIn.h"
#include "tools/tablet/testing/TestPictures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

using namespace std::chrono_literals;
using quillory::test::HostileTablet;
using State = Sender::State;

namespace {

// Peak resident memory of this process since the last reset, in bytes.
std::uint64_t peakResident() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

const std::string filler(64 * 1024, 'x');

// A binary frame from the server (unmasked) announcing `length` bytes.
std::string frameHeader(std::uint8_t first, std::uint64_t length) {
    std::string header{static_cast<char>(first), static_cast<char>(127)};
    for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>((length >> shift) & 0xFF);
    return header;
}

std::string smallFrame(std::uint8_t first, std::size_t length) {
    return std::string{static_cast<char>(first), static_cast<char>(length)} + std::string(length, 'y');
}

struct Case {
    const char* what;
    HostileTablet::Behaviour behaviour;
};

const Case cases[] = {
    {"answers the opening with 200 and a body of a billion bytes",
     [](HostileTablet::Socket& socket, HostileTablet& tablet) {
         HostileTablet::readRequest(socket);
         tablet.writeEndlessly(socket, "HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n", filler);
     }},
    {"answers the opening with a header that never ends",
     [](HostileTablet::Socket& socket, HostileTablet& tablet) {
         HostileTablet::readRequest(socket);
         tablet.writeEndlessly(socket, "HTTP/1.1 101 Switching Protocols\r\n", "X-Filler: " + filler + "\r\n");
     }},
    {"sends a 100 MB message",
     [](HostileTablet::Socket& socket, HostileTablet& tablet) {
         if (HostileTablet::acceptWebSocket(socket)) tablet.writeEndlessly(socket, frameHeader(0x82, 100u << 20), filler);
     }},
    {"sends a message in endless small fragments",
     [](HostileTablet::Socket& socket, HostileTablet& tablet) {
         if (HostileTablet::acceptWebSocket(socket)) tablet.writeEndlessly(socket, smallFrame(0x02, 100), smallFrame(0x00, 125));
     }},
    {"stops reading and says nothing",
     [](HostileTablet::Socket& socket, HostileTablet& tablet) {
         if (HostileTablet::acceptWebSocket(socket)) tablet.sleep();
     }},
    {"floods pings and never reads the pongs",
     [](HostileTablet::Socket& socket, HostileTablet& tablet) {
         if (HostileTablet::acceptWebSocket(socket)) tablet.writeEndlessly(socket, "", smallFrame(0x89, 4));
     }},
};

TEST(HostileTablet, EachEndsAsAFailureWithBoundedMemory) {
    auto main = std::make_shared<platform::dispatch::testing::ManualQueue>();
    const auto picture = tablet::testing::makeJpeg(640, 360, 40, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HostileTablet hostile(c.behaviour);
        auto sender = Sender::make(main, platform::net::makeBeastConnectionFactory(
                                             {.openTimeout = 5000ms, .pingAfter = 300ms, .idleTimeout = 1500ms}));
        std::vector<State> states;
        sender->onState = [&](State state) { states.push_back(state); };
        resetPeakResident();
        const auto before = peakResident();
        sender->start(hostile.address(), "Desk");
        // Pictures are offered as the capture would, so a tablet that stops reading has them to refuse.
        const bool failed = main->runUntil(
            [&] {
                if (sender->canSend()) sender->sendFrame(picture);
                return !states.empty() && states.back().kind() == State::Case::failed;
            },
            20s);
        ASSERT_TRUE(failed);
        EXPECT_NE(states.back().message(), std::string(Sender::notAnOverlayAddressText));
        // The peak is reset per case, and the kernel may report it a page or two under an earlier read.
        const auto after = peakResident();
        const auto grown = after > before ? after - before : 0;
        std::printf("%s: %s, memory +%llu KB, tablet wrote %llu KB\n", c.what, states.back().message().c_str(),
                    static_cast<unsigned long long>(grown / 1024),
                    static_cast<unsigned long long>(hostile.bytesWritten() / 1024));
        EXPECT_LT(grown, 8u << 20);
        // Loopback buffers hold a few MB; an app that kept reading would have taken far more.
        EXPECT_LT(hostile.bytesWritten(), 24u << 20);
        sender->stop();
    }
}

// A tablet that breaks the rules, or freezes, or floods: what the person is told, and what the tablet
// sees of it. The keep-alive's limits are short only where the case is about the keep-alive.
struct Rule {
    const char* what;
    // The frame the tablet sends right after the opening; empty for none.
    std::string frame;
    // The text the link ends with; empty: the link stays connected.
    std::string_view failure;
    // The close code the tablet must receive; 0 for none expected.
    int closeCode = 0;
    bool keepAliveCase = false;
    // Reads what the app sends while sending `frame` over and over.
    bool flood = false;
};

const Rule rules[] = {
    {"completes the opening, then neither reads nor answers, on a still screen", "", Sender::doesNotAnswerText, 0,
     true},
    {"sends a masked frame", std::string("\x82\x82\x01\x02\x03\x04\x61\x62", 8), Sender::unreadableText, 1002},
    {"sends a frame with a reserved opcode", std::string("\x83\x00", 2), Sender::unreadableText, 1002},
    {"sends text that is not UTF-8", std::string("\x81\x02\xC3\x28", 4), Sender::unreadableText, 1007},
    {"sends a ping of 126 bytes", std::string("\x89\x7E\x00\x7E", 4) + std::string(126, 'p'), Sender::unreadableText,
     1002},
    {"floods pings and reads the pongs", std::string("\x89\x00", 2), "", 0, false, true},
    {"floods small text messages", std::string("\x81\x02{}", 4), "", 0, false, true},
};

TEST(HostileTablet, RuleBreakersCloseAtOnceFreezersAreNoticedFloodsAreSlowedDown) {
    auto main = std::make_shared<platform::dispatch::testing::ManualQueue>();
    for (const auto& rule : rules) {
        SCOPED_TRACE(rule.what);
        std::atomic<int> closeCode{-1};
        HostileTablet hostile([&](HostileTablet::Socket& socket, HostileTablet& tablet) {
            if (!HostileTablet::acceptWebSocket(socket)) return;
            if (rule.flood) return tablet.floodReading(socket, rule.frame);
            if (!rule.frame.empty() && !tablet.writeAll(socket, rule.frame)) return;
            if (rule.keepAliveCase) return tablet.sleep();
            closeCode = tablet.readCloseCode(socket).value_or(0);
            // Holds its side open: the app must not wait for it to close.
            tablet.sleep();
        });
        // Only the keep-alive case may end by the keep-alive; the others must end (or not) on their own.
        const auto keepAlive = rule.keepAliveCase ? 500ms : 60s;
        auto sender = Sender::make(main, platform::net::makeBeastConnectionFactory({.pingAfter = keepAlive,
                                                                                    .idleTimeout = 3 * keepAlive,
                                                                                    .pongTimeout = 3 * keepAlive}));
        std::vector<State> states;
        sender->onState = [&](State state) { states.push_back(state); };
        sender->start(hostile.address(), "Desk");
        // A rule breaker may already have ended the link by the time this looks.
        ASSERT_TRUE(main->runUntil(
            [&] { return std::find(states.begin(), states.end(), State::connected()) != states.end(); }, 10s));
        if (rule.failure.empty()) {
            // Once the kernel's buffers are full, the tablet gets only what the link's pace allows.
            auto lastWritten = hostile.bytesWritten();
            auto lastGrowth = std::chrono::steady_clock::now();
            main->runUntil(
                [&] {
                    const auto now = std::chrono::steady_clock::now();
                    if (hostile.bytesWritten() > lastWritten + (64u << 10)) {
                        lastWritten = hostile.bytesWritten();
                        lastGrowth = now;
                    }
                    return now - lastGrowth > 500ms;
                },
                10s);
            const auto written = hostile.bytesWritten();
            const auto pongs = hostile.pongsReceived();
            main->runUntil([] { return false; }, 3s);
            EXPECT_EQ(states.back(), State::connected());
            EXPECT_LT(hostile.bytesWritten() - written, 256u << 10);
            EXPECT_LT(hostile.pongsReceived() - pongs, 10000u);
            std::printf("%s: tablet wrote %llu KB and got %llu pongs in 3 s\n", rule.what,
                        static_cast<unsigned long long>((hostile.bytesWritten() - written) / 1024),
                        static_cast<unsigned long long>(hostile.pongsReceived() - pongs));
        } else {
            EXPECT_TRUE(main->runUntil([&] { return states.back().kind() == State::Case::failed; }, 20s));
            EXPECT_EQ(states.back().message(), std::string(rule.failure));
            if (rule.closeCode) {
                EXPECT_TRUE(main->runUntil([&] { return closeCode >= 0; }, 5s));
                EXPECT_EQ(closeCode, rule.closeCode);
            }
        }
        sender->stop();
    }
}

TEST(HostileTablet, ASlowLinkIsNotTakenForADeadOne) {
    // Each picture takes about three times the idle limit to cross, but its bytes keep being
    // acknowledged: the link stays up and the pictures arrive whole.
    const auto picture = tablet::testing::makeJpeg(640, 480, 160, 7, 85);
    const auto rate = static_cast<long long>(picture.size() * 2 / 9);
    tablet::testing::StandIn standIn({"--read-rate", std::to_string(rate), "--recv-buffer", "16384"});
    auto main = std::make_shared<platform::dispatch::testing::ManualQueue>();
    auto sender = Sender::make(main, platform::net::makeBeastConnectionFactory({.pingAfter = 300ms, .idleTimeout = 1500ms}));
    std::vector<State> states;
    sender->onState = [&](State state) { states.push_back(state); };
    sender->start(standIn.address(), "Desk");
    ASSERT_TRUE(main->runUntil([&] { return !states.empty() && states.back() == State::connected(); }, 10s));
    main->runUntil(
        [&] {
            if (sender->canSend()) sender->sendFrame(picture);
            return standIn.events("picture").size() >= 2 || states.back() != State::connected();
        },
        30s);
    EXPECT_EQ(states.back(), State::connected());
    EXPECT_GE(standIn.events("picture").size(), 2u);
    EXPECT_TRUE(standIn.events("invalid-picture").empty());
    sender->stop();
}

}  // namespace
