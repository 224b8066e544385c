// The link's own rules, driven through a scripted connection where a real peer cannot produce
// the event on demand.
#include "Sender.h"

#include "platform/dispatch/testing/ManualQueue.h"
#include "platform/net/testing/FakeConnection.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using platform::net::Connection;
using platform::net::testing::FakeConnection;
using platform::net::testing::FakeConnectionFactory;
using State = Sender::State;

namespace {

// Failed states are equal only when their texts are equal too, so a comparison with one of these
// checks which message the person gets, not just that the link failed.
const State doesNotAnswer = State::failed(std::string(Sender::doesNotAnswerText));
const State closed = State::failed(std::string(Sender::closedText));
const State notAnAddress = State::failed(std::string(Sender::notAnOverlayAddressText));

// Each test gets its own queue, factory and sender. The test plays the network: it fires
// connection states, completes sends and reads by hand, then calls settle() before looking at
// states, which lists every reported state in order.
class SenderWithFake : public ::testing::Test {
protected:
    SenderWithFake() {
        sender->onState = [this](State state) { states.push_back(state); };
    }

    // Everything the link's queue and the main queue have pending has run (completions hop twice).
    void settle() {
        // The answer of canSend() is dropped; the call is there for the link's queue, as
        // runUntilIdle() is for the main one. Taking turns lets work that one queue posts to the
        // other run in the next round, and three rounds cover the two hops with one to spare.
        for (int i = 0; i < 3; ++i) {
            sender->canSend();
            main->runUntilIdle();
        }
    }

    // Takes the link through a whole opening and returns the connection made for it. The hello is
    // then entry 0 of sent(), so the first picture sent afterwards is entry 1; the indexes given
    // to completeSend() rely on this.
    std::shared_ptr<FakeConnection> connect() {
        sender->start("http://192.168.1.20:8765/a1b2c3d4/", "Desk");
        auto connection = factory->made().back();
        connection->fire(Connection::State::preparing);
        connection->fire(Connection::State::ready);
        settle();
        return connection;
    }

    // Counts pictures only: the hello and other JSON go out as text. Each comparison adds 0 or 1.
    std::size_t binarySends(const FakeConnection& connection) {
        std::size_t n = 0;
        for (const auto& sent : connection.sent()) n += sent.opcode == Connection::Opcode::binary;
        return n;
    }

    // Members are initialised in the order they are declared, so the queue and the factory must
    // stay above the sender that is made from them.
    std::shared_ptr<platform::dispatch::testing::ManualQueue> main =
        std::make_shared<platform::dispatch::testing::ManualQueue>();
    std::shared_ptr<FakeConnectionFactory> factory = std::make_shared<FakeConnectionFactory>();
    std::shared_ptr<Sender> sender = Sender::make(main, factory);
    std::vector<State> states;
};

TEST(SenderState, EqualWhenCasesAndFailureTextsAreEqual) {
    EXPECT_EQ(State::idle(), State::idle());
    EXPECT_NE(State::idle(), State::connecting());
    EXPECT_EQ(State::failed("a"), State::failed("a"));
    EXPECT_NE(State::failed("a"), State::failed("b"));
    // A failure without a text is still a failure; the case counts, not only the text.
    EXPECT_NE(State::failed(""), State::idle());
}

TEST_F(SenderWithFake, NoOverlayAddressFailsWithoutAConnection) {
    // In turn: a key of five characters, no key, no host, and a port with none above it. The link
    // connects to the given port plus one, and 65535 + 1 is out of range.
    for (const char* text : {"http://192.168.1.20:8765/abc12", "http://192.168.1.20:8765/", "http:///abcdef",
                             "http://192.168.1.20:65535/abcdef"}) {
        SCOPED_TRACE(text);
        states.clear();
        sender->start(text, "Desk");
        settle();
        // Even a refused start reports idle before the failure.
        EXPECT_EQ(states, (std::vector<State>{State::idle(), notAnAddress}));
    }
    EXPECT_TRUE(factory->made().empty());
}

TEST_F(SenderWithFake, ConnectsToThePortAboveAndGreetsFirst) {
    sender->sendFrame({1, 2, 3});  // before any connection: dropped
    // The blanks and the newline around the address must be tolerated. Port 8765 becomes 8766, and
    // the key from the path stays out of the connection's URL; it travels in the hello instead.
    sender->start(" http://192.168.1.20:8765/a1b2c3d4/ \n", "Desk");
    auto connection = factory->made().back();
    EXPECT_EQ(connection->url, "ws://192.168.1.20:8766");
    EXPECT_TRUE(connection->started());
    connection->fire(Connection::State::preparing);
    settle();
    sender->sendFrame({1, 2, 3});  // before ready: dropped, and not sent later
    sender->sendJSON({{"type", "source"}, {"name", "Early"}});
    connection->fire(Connection::State::ready);
    settle();
    EXPECT_EQ(states, (std::vector<State>{State::idle(), State::connecting(), State::connected()}));
    auto sent = connection->sent();
    // The source message was handed over before the opening; the client may drop it. Then the hello.
    ASSERT_GE(sent.size(), 1u);
    // Both early pictures are gone for good: becoming ready must not bring them back.
    EXPECT_EQ(binarySends(*connection), 0u);
    // Taken from the back because the early source message may or may not stand before it.
    const auto& hello = sent.back();
    EXPECT_EQ(hello.opcode, Connection::Opcode::text);
    // The text is compared byte for byte, so the alphabetical order of the keys matters here.
    EXPECT_EQ(std::string(hello.data.begin(), hello.data.end()),
              R"({"key":"a1b2c3d4","name":"Desk","role":"picture","type":"hello"})");
    // One read is waiting as soon as the link is up; without it, the end of the connection would
    // go unnoticed.
    EXPECT_EQ(connection->pendingReads(), 1u);
}

TEST_F(SenderWithFake, WindowOfTwoAndCompletionsFlooredAfterStop) {
    auto connection = connect();
    EXPECT_TRUE(sender->canSend());
    sender->sendFrame({1});
    sender->sendFrame({2});
    sender->sendFrame({3});  // window full: dropped, never queued
    settle();
    EXPECT_EQ(binarySends(*connection), 2u);
    EXPECT_FALSE(sender->canSend());
    EXPECT_EQ(sender->inFlight(), 2);

    // Finishing {1} takes the count in flight from 2 to 1, which opens the window again and counts
    // one picture as sent.
    connection->completeSend(1);  // [0] is the hello
    settle();
    EXPECT_TRUE(sender->canSend());
    EXPECT_EQ(sender->framesSent(), 1);

    // {3} never reached the connection, so this picture is entry 3, after the hello, {1} and {2}.
    sender->sendFrame({4});
    settle();
    sender->stop();
    EXPECT_EQ(connection->cancels(), 1);
    // Stopping leaves {2} and {4} unfinished. Their late, failed completions must neither push the
    // count in flight below zero nor add to the pictures sent, which stays at 1.
    connection->completeSend(2, platform::Error("test", 1, "aborted"));
    connection->completeSend(3, platform::Error("test", 1, "aborted"));
    settle();
    EXPECT_EQ(sender->inFlight(), 0);
    EXPECT_EQ(sender->framesSent(), 1);
    EXPECT_EQ(states.back(), State::idle());
}

// Late completions of a stopped connection must not open the next connection's window.
TEST_F(SenderWithFake, AStoppedConnectionsCompletionsLeaveTheNextOnesWindowAlone) {
    auto old = connect();
    sender->sendFrame({1});
    sender->sendFrame({2});
    settle();
    sender->stop();
    auto current = connect();
    ASSERT_NE(current, old);
    sender->sendFrame({3});
    sender->sendFrame({4});
    settle();
    EXPECT_EQ(binarySends(*current), 2u);
    // These completions carry no error, so they look like real successes. If they were counted,
    // the new window would fall from 2 to 0 and let more pictures through than it allows.
    old->completeSend(1);
    old->completeSend(2);
    settle();
    EXPECT_EQ(sender->inFlight(), 2);
    EXPECT_FALSE(sender->canSend());
    EXPECT_EQ(sender->framesSent(), 0);
}

TEST_F(SenderWithFake, StopDuringConnectingIgnoresTheDroppedConnection) {
    sender->start("http://192.168.1.20:8765/a1b2c3d4/", "Desk");
    auto connection = factory->made().back();
    sender->stop();
    EXPECT_EQ(connection->cancels(), 1);
    // Events that arrive after stop() are stale: ready must not send a hello, and failed must not
    // replace the idle state with an error.
    connection->fire(Connection::State::ready);
    connection->fire(Connection::State::failed, platform::Error("test", 1, "gone"));
    settle();
    EXPECT_EQ(states, (std::vector<State>{State::idle(), State::connecting(), State::idle()}));
    EXPECT_TRUE(connection->sent().empty());
    EXPECT_FALSE(sender->canSend());
}

TEST_F(SenderWithFake, WaitingOrFailedGiveUpAndCancel) {
    // Waiting is treated just like failed: the link gives up at once instead of leaving the
    // connection to try further. The second round starts from the failed state of the first,
    // without a stop() between them.
    for (auto event : {Connection::State::waiting, Connection::State::failed}) {
        states.clear();
        sender->start("http://192.168.1.20:8765/a1b2c3d4/", "Desk");
        auto connection = factory->made().back();
        connection->fire(Connection::State::preparing);
        connection->fire(event, platform::Error("posix", 61, "refused"));
        settle();
        EXPECT_EQ(states, (std::vector<State>{State::idle(), State::connecting(), doesNotAnswer}));
        EXPECT_EQ(connection->cancels(), 1);
        // The link's own cancel comes back as an event. It must not be reported, or it would cover
        // the failure text.
        connection->fire(Connection::State::cancelled);
        settle();
        EXPECT_EQ(states.size(), 3u);
    }
}

TEST_F(SenderWithFake, ReadsAndIgnoresMessagesUntilAReadFails) {
    auto connection = connect();
    connection->completeRead(Connection::Message{Connection::Opcode::text, {'{', '}'}});
    settle();
    // The message was used up and a new read took its place; its content changes nothing.
    EXPECT_EQ(connection->pendingReads(), 1u);
    EXPECT_TRUE(sender->canSend());
    connection->completeRead(std::nullopt, platform::Error("beast", 1, "closed"));
    settle();
    EXPECT_EQ(states.back(), closed);
    EXPECT_EQ(connection->pendingReads(), 0u);
    // A failed read ends the link without a cancel, unlike a failed opening, which cancels once.
    EXPECT_EQ(connection->cancels(), 0);
    EXPECT_FALSE(sender->canSend());
}

TEST_F(SenderWithFake, AReadEndedByABrokenRuleSaysTheTabletIsUnreadable) {
    auto connection = connect();
    // The error's domain picks the text: this one gives the unreadable text, while the "beast"
    // error in the test before gives the closed one.
    connection->completeRead(std::nullopt, platform::Error(Connection::protocolViolation, 1002, "masked frame"));
    settle();
    EXPECT_EQ(states.back(), State::failed(std::string(Sender::unreadableText)));
    EXPECT_FALSE(sender->canSend());
}

}  // namespace
