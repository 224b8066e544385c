// The tablet stand-in itself: what its picture socket accepts and rejects, and what it serves.
#include "platform/net/linux/BeastConnection.h"
#include "tools/tablet/Fingerprint.h"
#include "tools/tablet/testing/StandIn.h"
#include "tools/tablet/testing/TestPictures.h"

#include <gtest/gtest.h>
#include <qrencode.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using platform::net::Connection;
using tablet::testing::StandIn;

namespace {

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// A plain WebSocket client on the platform's connection, waited on from the test's thread.
// What its handlers touch is shared with them, since they may run after the client is gone.
class Client {
public:
    explicit Client(int port) {
        connection_ =
            platform::net::makeBeastConnectionFactory()->makeConnection("ws://127.0.0.1:" + std::to_string(port));
        // Installed before start, so that no state change can go by unrecorded. The lambda holds
        // the shared record and not `this`.
        connection_->setStateHandler([seen = seen_](Connection::State state, const platform::OptionalError&) {
            seen->update([&] { seen->states.push_back(state); });
        });
        connection_->start(queue_);
    }
    ~Client() {
        // Blocks posted by send() capture `this`. Running the cancel with sync on the same serial
        // queue lets them finish first, and the destructor returns only once the cancel is done.
        queue_->sync([this] { connection_->cancel(); });
    }

    // Looks through every state recorded so far, so a state that came and went before the call
    // still counts.
    bool waitFor(Connection::State state) {
        return seen_->wait(
            [&] { return std::find(seen_->states.begin(), seen_->states.end(), state) != seen_->states.end(); });
    }
    void send(Connection::Opcode opcode, std::vector<std::uint8_t> data) {
        // The lambda is mutable because the bytes are moved twice, into it and then on into the
        // connection. A const capture would be copied at the second step.
        queue_->async(
            [this, opcode, data = std::move(data)]() mutable { connection_->send(std::move(data), opcode, {}); });
    }
    // True when the peer ends the connection (the read fails) within the time.
    bool readFails() {
        // Starts the chain of reads, which throws away whatever messages come. Call it once per
        // client, as a second call would start another chain on the same connection.
        queue_->async([connection = connection_, seen = seen_] { read(connection, seen); });
        return seen_->wait([&] { return seen_->readFailed; });
    }

private:
    struct Seen {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Connection::State> states;
        // Set once and never cleared, so a wait that begins after the failure returns at once.
        bool readFailed = false;

        // `change` runs with the mutex held, so it must not call update() or wait() itself: the
        // mutex isn't recursive and the thread would block on itself.
        void update(const std::function<void()>& change) {
            std::lock_guard lock(mutex);
            change();
            changed.notify_all();
        }
        // The condition is tested under the lock before any sleep, so a change made earlier isn't
        // missed. After 5 s the result is whatever `done` says at that moment.
        bool wait(const std::function<bool()>& done) {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, 5s, done);
        }
    };

    static void read(const std::shared_ptr<Connection>& connection, const std::shared_ptr<Seen>& seen) {
        // The handler holds the connection weakly. A strong pointer in a handler that the
        // connection itself keeps would be a cycle, and neither would be freed.
        std::weak_ptr<Connection> weak = connection;
        connection->receiveMessage(
            [weak, seen](std::optional<Connection::Message>, const platform::OptionalError& error) {
                auto connection = weak.lock();
                // Each message that arrives asks for the next one, so the chain ends only on an
                // error or when the client has let go of its connection. Both count as a failed
                // read.
                if (!error && connection) return read(connection, seen);
                seen->update([&] { seen->readFailed = true; });
            });
    }

    std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
    std::shared_ptr<platform::dispatch::Queue> queue_ =
        platform::dispatch::makeSerialQueue("quillory.test.client", platform::dispatch::Priority::defaultPriority);
    // Declared last and so destroyed first, while this client still holds the queue the connection
    // was started on.
    std::shared_ptr<Connection> connection_;
};

// Pastes its arguments in without escaping, so they must hold no quotes, backslashes or control
// characters. Tests with awkward names build their JSON with nlohmann instead.
std::string hello(const std::string& key, const std::string& role = "picture") {
    return R"({"type":"hello","role":")" + role + R"(","key":")" + key + R"(","name":"Desk"})";
}

TEST(TabletStandIn, RejectsAnythingButTheRightHelloFirst) {
    StandIn standIn({});
    struct Case {
        Connection::Opcode opcode;
        std::string first;
        std::string reason;
    };
    // Each case fails in one respect. The binary one starts as a JPEG does, so it is refused for
    // coming before the hello and not for its content; the last key is the right one plus a
    // letter, so matching a prefix isn't enough.
    const Case cases[] = {
        {Connection::Opcode::binary, "\xff\xd8\xff", "binary-before-hello"},
        {Connection::Opcode::text, "not json", "no-hello"},
        {Connection::Opcode::text, R"({"type":"source","name":"x"})", "no-hello"},
        {Connection::Opcode::text, hello(standIn.key(), "ink"), "wrong-role"},
        {Connection::Opcode::text, hello(standIn.key() + "x"), "wrong-key"},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        Client client(standIn.port() + 1);
        ASSERT_TRUE(client.waitFor(Connection::State::ready));
        client.send(c.opcode, bytes(c.first));
        ASSERT_TRUE(standIn.waitForEvents("rejected", ++n, 5s));
        EXPECT_EQ(StandIn::fields(standIn.events("rejected").back())["reason"], c.reason);
        // Reporting the rejection isn't enough: the connection has to end too.
        EXPECT_TRUE(client.readFails());
    }
    EXPECT_TRUE(standIn.events("hello").empty());
}

TEST(TabletStandIn, ChecksEachPictureAndSavesTheLatestValidOne) {
    const std::string saved = std::string(std::getenv("HOME")) + "/latest.jpg";
    StandIn standIn({"--save", saved});
    Client client(standIn.port() + 1);
    ASSERT_TRUE(client.waitFor(Connection::State::ready));
    client.send(Connection::Opcode::text, bytes(hello(standIn.key())));

    const auto valid = tablet::testing::makeJpeg(1280, 720, 8, 1);
    auto truncated = valid;
    // Cutting only the tail leaves the start of the JPEG intact, so the picture has to be found
    // bad by its end.
    truncated.resize(truncated.size() - 100);
    struct Case {
        std::vector<std::uint8_t> picture;
        std::string outcome;  // the event's reason, or the picture's size
    };
    // The width 1281 is one more than the 1280 of the valid picture, and the height of 64 is well
    // under 720, so width alone is at fault. The valid picture goes last, which makes its event
    // the sign that all four were handled.
    const Case cases[] = {
        {bytes("GIF89a not a jpeg"), "not-jpeg"},
        {tablet::testing::makeJpeg(1281, 64, 0, 2), "too-wide"},
        {truncated, "truncated"},
        {valid, "1280x720"},
    };
    for (const auto& c : cases) client.send(Connection::Opcode::binary, c.picture);
    // Waits for four verdicts of either kind, so a picture judged wrongly shows up in the
    // comparison below and not as a timeout. rfind with position 0 matches only at the line's
    // start, which keeps "invalid-picture " from counting as "picture ".
    ASSERT_TRUE(standIn.waitFor(
        [](const auto& lines) {
            std::size_t n = 0;
            for (const auto& line : lines)
                n += line.rfind("picture ", 0) == 0 || line.rfind("invalid-picture ", 0) == 0;
            return n == 4;
        },
        5s));
    // Gathered in the order printed, so the comparison also checks that pictures are judged in the
    // order they were sent.
    std::vector<std::string> outcomes;
    for (const auto& line : standIn.lines()) {
        auto fields = StandIn::fields(line);
        if (line.rfind("invalid-picture ", 0) == 0) outcomes.push_back(fields["reason"]);
        if (line.rfind("picture ", 0) == 0) {
            outcomes.push_back(fields["width"] + "x" + fields["height"]);
            EXPECT_EQ(fields["fnv"], tablet::fingerprint(valid));
        }
    }
    std::vector<std::string> expected;
    for (const auto& c : cases) expected.push_back(c.outcome);
    EXPECT_EQ(outcomes, expected);

    // Read as soon as the event has been seen, so the test relies on the file being written before
    // the line is printed. The bytes must equal those sent, which rules out encoding the picture
    // again.
    std::ifstream file(saved, std::ios::binary);
    const std::vector<std::uint8_t> content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, valid);
}

// A connection to the stand-in from `from`, any loopback address (127.0.0.1 unless given).
int connectTo(int port, const char* from = nullptr) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from) {
        // The source port stays 0, so the kernel picks a free one and many connections can share
        // one source address.
        sockaddr_in source{};
        source.sin_family = AF_INET;
        inet_pton(AF_INET, from, &source.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One HTTP/1.0 exchange: the status line and the body.
std::pair<std::string, std::string> http(int port, const std::string& method, const std::string& path,
                                         const std::string& body = "") {
    const int fd = connectTo(port);
    // An empty status equals none of the expected ones, so a failed connection shows up as a
    // failed check in the caller.
    if (fd < 0) return {};
    const auto request =
        method + " " + path + " HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)!write(fd, request.data(), request.size());
    // Reads until the peer closes or an error comes, with no time limit. That suits HTTP/1.0,
    // where closing marks the end of the response, but not a connection that stays open.
    std::string response;
    char chunk[4096];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) response.append(chunk, static_cast<std::size_t>(n));
    close(fd);
    const auto headersEnd = response.find("\r\n\r\n");
    return {response.substr(0, response.find("\r\n")),
            headersEnd == std::string::npos ? "" : response.substr(headersEnd + 4)};
}

TEST(TabletStandIn, ServesTheInkPageAndTakesKnownInk) {
    StandIn standIn({"--ink-shape", "100,200,300,50"});
    const auto base = "/" + standIn.key() + "/";
    const int port = standIn.port();

    auto [status, page] = http(port, "GET", base);
    EXPECT_EQ(status, "HTTP/1.0 200 OK");
    EXPECT_NE(page.find("background: transparent"), std::string::npos);
    EXPECT_NE(page.find("width=1280, height=720"), std::string::npos);
    for (const char* path : {"draw", "viewer", "ink.js", "manifest.webmanifest", "icon.svg"})
        EXPECT_EQ(http(port, "GET", base + path).first, "HTTP/1.0 200 OK");
    EXPECT_EQ(http(port, "GET", "/wrongkey1/").first, "HTTP/1.0 404 Not Found");
    // The live socket opens only under the key.
    for (const auto& [path, answer] :
         {std::pair<std::string, std::string>{base + "live", "HTTP/1.1 101 Switching Protocols"},
          {"/wrongkey1/live", "HTTP/1.1 404 Not Found"},
          {"/live", "HTTP/1.1 404 Not Found"}}) {
        // A raw socket because http() reads until the peer closes, and an upgraded connection
        // stays open.
        const int fd = connectTo(port);
        const auto opening = "GET " + path +
                             " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        send(fd, opening.data(), opening.size(), MSG_NOSIGNAL);
        // Sized to the expected status line, so MSG_WAITALL returns after just those bytes and the
        // headers behind them are left unread.
        std::string head(answer.size(), '\0');
        EXPECT_EQ(recv(fd, head.data(), head.size(), MSG_WAITALL), static_cast<ssize_t>(head.size()));
        EXPECT_EQ(head, answer) << path;
        close(fd);
    }
    EXPECT_EQ(http(port, "GET", base + "picture.jpg").first, "HTTP/1.0 404 Not Found");

    auto ink = nlohmann::json::parse(http(port, "GET", base + "ink").second);
    // The option's four numbers are x, y, width and height, and without a fifth value the colour
    // is red.
    EXPECT_EQ(ink["rects"], nlohmann::json::parse(R"([{"x":100,"y":200,"w":300,"h":50,"color":"#ff0000"}])"));
    const auto version = ink["version"].get<int>();
    // Asking for ink newer than the current version has nothing to return, hence 204 and no body.
    EXPECT_EQ(http(port, "GET", base + "ink?after=" + std::to_string(version)).first, "HTTP/1.0 204 No Content");

    const auto replacement = R"({"rects":[{"x":0,"y":0,"w":10,"h":10,"color":"#00ff00"}],)"
                             R"("strokes":[{"id":"a","color":"#0000ff","width":4,"points":[[1,2],[3,4]]}]})";
    EXPECT_EQ(http(port, "PUT", base + "ink", replacement).first, "HTTP/1.0 200 OK");
    ink = nlohmann::json::parse(http(port, "GET", base + "ink").second);
    // The version has to grow with each accepted change, or a page that asks with `after` would
    // never learn of the new ink.
    EXPECT_GT(ink["version"].get<int>(), version);
    EXPECT_EQ(ink["rects"][0]["color"], "#00ff00");
    // The second point is [3,4], so its first number is 3.
    EXPECT_EQ(ink["strokes"][0]["points"][1][0], 3);
    // One body that isn't JSON, one with a coordinate of the wrong type, and one whose colour is a
    // name and not in the #rrggbb form.
    for (const char* bad :
         {"{", R"({"rects":[{"x":"a"}]})", R"({"rects":[{"x":0,"y":0,"w":1,"h":1,"color":"red"}]})"}) {
        EXPECT_EQ(http(port, "PUT", base + "ink", bad).first, "HTTP/1.0 400 Bad Request") << bad;
    }
    // Compares the whole document, version included, so a refused PUT must leave no trace at all.
    EXPECT_EQ(nlohmann::json::parse(http(port, "GET", base + "ink").second), ink);
}

TEST(TabletStandIn, PrintsTheDrawAddressAsAQrCode) {
    StandIn standIn({"--qr"});
    const auto draw = standIn.address() + "draw";
    std::unique_ptr<QRcode, decltype(&QRcode_free)> expected(QRcode_encodeString(draw.c_str(), 0, QR_ECLEVEL_M,
                                                                                 QR_MODE_8, 1),
                                                             &QRcode_free);
    ASSERT_TRUE(expected);
    const int size = expected->width;
    // The four addresses, the line that introduces the code, and the code in rows of two modules.
    const auto printed = static_cast<std::size_t>(5 + (size + 5) / 2);
    // With a code 29 modules wide, the border of two on each side makes 33 module rows, printed as
    // (29 + 5) / 2 = 17 text rows. With the 5 lines before them that is 22 lines to wait for.
    ASSERT_TRUE(standIn.waitFor([&](const auto& lines) { return lines.size() >= printed; }, 5s));
    const auto lines = standIn.lines();
    auto at = std::find(lines.begin(), lines.end(), "Open the draw page on the tablet: " + draw);
    ASSERT_NE(at, lines.end());
    // Back from half blocks to modules: the upper one in the foreground colour, the lower in the background.
    std::vector<std::vector<bool>> modules;
    // Every row of the code starts with an escape sequence, so the first line that doesn't ends
    // it.
    for (++at; at != lines.end() && at->rfind("\x1b[", 0) == 0; ++at) {
        std::vector<bool> upper, lower;
        // Each cell is a foreground escape, a background escape and the upper half block. `i`
        // stands at the first of these and `second` at the other.
        for (std::size_t i = at->find("\x1b["); i != std::string::npos; i = at->find("\x1b[", i)) {
            const auto second = at->find("\x1b[", i + 2);
            // Stops at escapes that no half block follows, such as a colour reset at the row's
            // end. The block is three bytes in UTF-8, hence the length 3.
            if (second == std::string::npos || at->compare(at->find('m', second) + 1, 3, "\u2580") != 0) break;
            // Colour 30 is black text and 40 a black background, so black means a dark module in
            // both halves.
            upper.push_back(at->compare(i, 5, "\x1b[30m") == 0);
            lower.push_back(at->compare(second, 5, "\x1b[40m") == 0);
            // Skips the `m` and the block's three bytes: with the `m` at 9, the block is at 10 to
            // 12 and the next cell starts at 13.
            i = at->find('m', second) + 4;
        }
        modules.push_back(upper);
        modules.push_back(lower);
    }
    // At least, not exactly: a QR code's width is odd, so the last text row has a spare lower
    // half. 33 module rows come back as 34.
    ASSERT_GE(modules.size(), static_cast<std::size_t>(size + 4));
    int wrong = 0;
    for (int y = -2; y < size + 2; ++y) {
        ASSERT_EQ(modules[y + 2].size(), static_cast<std::size_t>(size + 4));
        for (int x = -2; x < size + 2; ++x) {
            // The lowest bit of a libqrencode byte is the module's colour. The range tests come
            // first so that the border, which must be light, never indexes the data.
            const bool dark = x >= 0 && y >= 0 && x < size && y < size && (expected->data[y * size + x] & 1);
            wrong += modules[y + 2][x + 2] != dark;
        }
    }
    EXPECT_EQ(wrong, 0);
    // Without --qr, and not on a terminal, only the addresses.
    StandIn plain({});
    EXPECT_TRUE(plain.events("Open").empty());
}

// A stand-in started again with the key of the one before keeps the address the app stored.
TEST(TabletStandIn, KeepsTheKeyItIsGiven) {
    StandIn standIn({"--key", "Soak2Key"});
    EXPECT_EQ(standIn.key(), "Soak2Key");
    EXPECT_EQ(standIn.address(), "http://127.0.0.1:" + std::to_string(standIn.port()) + "/Soak2Key/");
    EXPECT_EQ(http(standIn.port(), "GET", "/Soak2Key/").first, "HTTP/1.0 200 OK");
    Client client(standIn.port() + 1);
    ASSERT_TRUE(client.waitFor(Connection::State::ready));
    // This local hides the hello() helper for the rest of the test.
    const nlohmann::json hello = {{"type", "hello"}, {"role", "picture"}, {"key", "Soak2Key"}, {"name", "Desk"}};
    client.send(Connection::Opcode::text, bytes(hello.dump()));
    ASSERT_TRUE(standIn.waitForEvents("hello", 1, 5s));
    EXPECT_TRUE(standIn.events("rejected").empty());
}

TEST(TabletStandIn, PrintsANameAsOneLine) {
    StandIn standIn({});
    Client client(standIn.port() + 1);
    ASSERT_TRUE(client.waitFor(Connection::State::ready));
    // Printed as it is, the line break would end the hello's line and make the rest of the name
    // look like a picture event.
    const std::string forged = "Desk\npicture id=9 n=1 bytes=1";
    const nlohmann::json message = {{"type", "hello"}, {"role", "picture"}, {"key", standIn.key()}, {"name", forged}};
    client.send(Connection::Opcode::text, bytes(message.dump()));
    ASSERT_TRUE(standIn.waitForEvents("hello", 1, 5s));
    // The line break comes back as a backslash and an n, and the spaces and equals signs after it
    // still belong to the name.
    EXPECT_EQ(StandIn::fields(standIn.events("hello")[0])["name"], "Desk\\npicture id=9 n=1 bytes=1");
    EXPECT_TRUE(standIn.events("picture").empty());
}

TEST(TabletStandIn, ClosesAConnectionThatSaysNoHello) {
    StandIn standIn({});
    Client client(standIn.port() + 1);
    ASSERT_TRUE(client.waitFor(Connection::State::ready));
    ASSERT_TRUE(standIn.waitFor(
        [](const auto& lines) {
            for (const auto& line : lines) {
                if (line.rfind("closing ", 0) == 0 && StandIn::fields(line)["reason"] == "no-hello") return true;
            }
            return false;
        },
        15s));
    EXPECT_TRUE(client.readFails());
}

// True when the stand-in closes `fd` (a read sees the end) within a few seconds.
bool closedByPeer(int fd) {
    // The limit turns a connection left open into a read of -1 after 5 s. Only 0, an orderly end,
    // counts as closed; a byte received or a reset does not.
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte;
    return read(fd, &byte, 1) == 0;
}

TEST(TabletStandIn, AFullBudgetMakesRoomFromTheOldestWaitingConnection) {
    StandIn standIn({});
    // HTTP: connections that have sent no request yet only wait, so each new one past the cap
    // closes the oldest of them.
    std::vector<int> held;
    // These 32 fill the cap. They are opened one after another, so the front of the list is the
    // oldest.
    for (int i = 0; i < 32; ++i) held.push_back(connectTo(standIn.port()));
    const int newer = connectTo(standIn.port());
    ASSERT_GE(newer, 0);
    EXPECT_TRUE(closedByPeer(held.front()));
    EXPECT_TRUE(standIn.waitForEvents("made-room", 1, 5s));
    // Here the timeout is the wanted result: -1 after 300 ms means still open, while 0 would mean
    // closed.
    timeval limit{0, 300 * 1000};
    setsockopt(newer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte;
    EXPECT_EQ(read(newer, &byte, 1), -1) << "the stand-in closed the newest connection";
    close(newer);
    for (int fd : held) close(fd);

    // Pictures: connections that said hello are the app's and stay; one more is closed at once.
    std::vector<std::unique_ptr<Client>> greeted;
    for (int i = 0; i < 16; ++i) {
        // Held by pointer because a growing vector would copy the clients, and destroying the old
        // copies would cancel the connections they share.
        greeted.push_back(std::make_unique<Client>(standIn.port() + 1));
        ASSERT_TRUE(greeted.back()->waitFor(Connection::State::ready));
        greeted.back()->send(Connection::Opcode::text, bytes(hello(standIn.key())));
    }
    // All 16 must have been greeted before the extra one comes. One still waiting for its hello
    // could be closed to make room, and the extra one would get in.
    ASSERT_TRUE(standIn.waitForEvents("hello", 16, 5s));
    const int extra = connectTo(standIn.port() + 1);
    ASSERT_GE(extra, 0);
    EXPECT_TRUE(closedByPeer(extra));
    close(extra);
    EXPECT_TRUE(standIn.waitForEvents("refused-peer", 1, 5s));
    EXPECT_TRUE(standIn.events("closed").empty());
}

// The stand-in's peak resident memory, in bytes.
std::uint64_t peakResident(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The kernel gives this figure in kB. stoull skips the blanks before the number and stops
        // at the unit.
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    // Zero means that no figure was found, not that no memory was used.
    return 0;
}

// Connections that send the start of a request and then one more byte of header every 300 ms,
// never ending it, until the object goes.
class Tricklers {
public:
    Tricklers(int port, const std::vector<std::string>& from, int each) {
        for (const auto& address : from) {
            for (int i = 0; i < each; ++i) {
                const int fd = connectTo(port, address.c_str());
                // Failed connections are left out, so callers check size() before relying on the
                // number they asked for.
                if (fd < 0) continue;
                // 19 is the length of the text: 14 for the request line, 2 for its line end and 3
                // for the start of the header.
                send(fd, "GET / HTTP/1.1\r\nX: ", 19, MSG_NOSIGNAL);
                fds_.push_back(fd);
            }
        }
        // Started once the list is full. The list doesn't change again until the thread has been
        // joined, so both threads can read it without the lock.
        thread_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            // A sleep that can be cut short: it gives false after 300 ms, which sends another
            // byte, and true as soon as stop_ is set.
            while (!changed_.wait_for(lock, 300ms, [this] { return stop_; })) {
                // MSG_NOSIGNAL keeps a connection the peer has closed from killing the test with
                // SIGPIPE, and MSG_DONTWAIT keeps one full buffer from holding up the rest.
                for (int fd : fds_) send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
        });
    }
    ~Tricklers() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        // Joined before the descriptors are closed; otherwise the thread could write to a number
        // already reused for something else.
        thread_.join();
        for (int fd : fds_) close(fd);
    }
    std::size_t size() const { return fds_.size(); }
    // How many of them the stand-in has closed.
    std::size_t closed() const {
        std::size_t n = 0;
        for (int fd : fds_) {
            char chunk[256];
            const auto got = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            // An end of stream or a real error such as a reset counts as closed; having nothing to
            // read does not. Data is read off and not counted, so a connection that was answered
            // first is counted by a later call, once the end is reached.
            n += got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        }
        return n;
    }

private:
    std::vector<int> fds_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    std::thread thread_;
};

std::vector<std::string> loopbackAddresses(int first, int count) {
    std::vector<std::string> list;
    for (int i = first; i < first + count; ++i) list.push_back("127.0.0." + std::to_string(i));
    return list;
}

std::string strokeBody(const std::string& id, std::size_t points, const std::string& coordinate = "1") {
    std::string body = R"({"id":")" + id + R"(","color":"#112233","width":3,"points":[)";
    for (std::size_t i = 0; i < points; ++i) body += (i ? ",[" : "[") + coordinate + "," + coordinate + "]";
    return body + "]}";
}

TEST(TabletStandIn, HostileRequestsLeaveItBoundedAndServing) {
    struct Case {
        const char* what;
        // Returns void because ASSERT_ macros need it. A failed one leaves only the attack, and
        // the checks on memory and service still run.
        std::function<void(StandIn&)> attack;
    };
    const Case cases[] = {
        {"200 strokes with a 1,000,000-byte id and no points",
         [](StandIn& standIn) {
             const auto body = strokeBody(std::string(1000000, 'i'), 0);
             for (int i = 0; i < 200; ++i) {
                 ASSERT_EQ(http(standIn.port(), "POST", "/" + standIn.key() + "/ink/stroke", body).first,
                           "HTTP/1.0 400 Bad Request");
             }
         }},
        {"fields out of bounds",
         [](StandIn& standIn) {
             // Each body has one thing wrong: a huge or negative width, a huge coordinate, a huge
             // third value, a fourth value, or a string for a number.
             const std::string bad[] = {
                 R"({"id":"a","color":"#112233","width":1e300,"points":[]})",
                 R"({"id":"a","color":"#112233","width":-1,"points":[]})",
                 R"({"id":"a","color":"#112233","width":3,"points":[[1e300,1]]})",
                 R"({"id":"a","color":"#112233","width":3,"points":[[1,1,1e9]]})",
                 R"({"id":"a","color":"#112233","width":3,"points":[[1,1,1,1]]})",
                 R"({"id":"a","color":"#112233","width":3,"points":[[1,"1"]]})",
             };
             for (const auto& body : bad) {
                 EXPECT_EQ(http(standIn.port(), "POST", "/" + standIn.key() + "/ink/stroke", body).first,
                           "HTTP/1.0 400 Bad Request")
                     << body;
             }
         }},
        {"strokes of long numbers past the ink's byte bound",
         [](StandIn& standIn) {
             // About 900 KB each: 40 of them are twice the bound.
             const std::string coordinate = "1.0000000000000002";
             // The coordinate needs all its digits to be told apart from 1, so writing the ink out
             // again can't make it shorter.
             for (int i = 0; i < 40; ++i) {
                 std::string id = "s";
                 id += std::to_string(i);
                 const auto body = strokeBody(id, 20000, coordinate);
                 // Every stroke is accepted, even those past the bound, so room has to come from
                 // strokes already kept.
                 ASSERT_EQ(http(standIn.port(), "POST", "/" + standIn.key() + "/ink/stroke", body).first,
                           "HTTP/1.0 200 OK");
             }
             const auto ink = http(standIn.port(), "GET", "/" + standIn.key() + "/ink").second;
             EXPECT_LE(ink.size(), 16u << 20);
             // The newest stroke survives, which shows that older ones are dropped to stay within
             // the bound.
             EXPECT_EQ(nlohmann::json::parse(ink)["strokes"].back()["id"], "s39");
         }},
        {"40 trickling connections from 127.0.0.1",
         [](StandIn& standIn) {
             Tricklers tricklers(standIn.port(), {"127.0.0.1"}, 40);
             ASSERT_EQ(tricklers.size(), 40u);
             EXPECT_EQ(http(standIn.port(), "GET", "/" + standIn.key() + "/").first, "HTTP/1.0 200 OK");
             // The headers' deadline ends them however steadily they trickle.
             const auto deadline = std::chrono::steady_clock::now() + 10s;
             while (tricklers.closed() < tricklers.size() && std::chrono::steady_clock::now() < deadline) {
                 std::this_thread::sleep_for(200ms);
             }
             EXPECT_EQ(tricklers.closed(), tricklers.size());
         }},
        {"32 trickling connections from each of 20 loopback addresses",
         [](StandIn& standIn) {
             // 20 addresses with 32 connections each make the 640 checked below.
             Tricklers tricklers(standIn.port(), loopbackAddresses(2, 20), 32);
             ASSERT_EQ(tricklers.size(), 640u);
             // The first address holds no trickling connection and the second holds 32 of them;
             // both must be answered within 3 s.
             for (const char* from : {"127.0.0.1", "127.0.0.2"}) {
                 const int fd = connectTo(standIn.port(), from);
                 const std::string request = "GET /" + standIn.key() + "/state HTTP/1.0\r\n\r\n";
                 send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                 timeval limit{3, 0};
                 setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                 char head[12] = {};
                 // "HTTP/1.0 200" is 12 characters, and MSG_WAITALL waits for all of them unless
                 // the time limit or the end comes first.
                 EXPECT_EQ(recv(fd, head, sizeof head, MSG_WAITALL), 12) << from;
                 EXPECT_EQ(std::string(head, 12), "HTTP/1.0 200") << from;
                 close(fd);
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new process for each case, since peak memory never goes down and one case would be
        // charged with the peak of another.
        StandIn standIn({});
        c.attack(standIn);
        const auto peak = peakResident(standIn.pid());
        std::printf("%s: stand-in peak %llu MB\n", c.what, static_cast<unsigned long long>(peak >> 20));
        // The bounded ink is about 16 MB as sent and some 100 MB as kept.
        EXPECT_LT(peak, 160u << 20);
        EXPECT_EQ(http(standIn.port(), "GET", "/" + standIn.key() + "/state").first, "HTTP/1.0 200 OK");
    }
}

TEST(TabletStandIn, PrintsBidirectionalControlsEscaped) {
    StandIn standIn({});
    Client client(standIn.port() + 1);
    ASSERT_TRUE(client.waitFor(Connection::State::ready));
    // These characters change the direction in which text is shown, so a terminal could display
    // the name in another order than its bytes.
    const std::string forged = "Desk \u202e\u2066gpj.exe\u2069\u061c\u200f";
    const nlohmann::json message = {{"type", "hello"}, {"role", "picture"}, {"key", standIn.key()}, {"name", forged}};
    client.send(Connection::Opcode::text, bytes(message.dump()));
    ASSERT_TRUE(standIn.waitForEvents("hello", 1, 5s));
    // Each control becomes six plain characters, a backslash, a u and four hex digits, while the
    // ordinary letters stay as they are.
    EXPECT_EQ(StandIn::fields(standIn.events("hello")[0])["name"], "Desk \\u202e\\u2066gpj.exe\\u2069\\u061c\\u200f");
}

// CPU seconds the process has used (user + system).
double cpuSeconds(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The process name stands in brackets and may itself hold spaces or brackets, so counting
    // starts after the last one, at field 3. The process must still exist, since substr throws on
    // an empty read.
    std::istringstream fields(all.substr(all.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    // Fields 14 and 15 are user and system time in clock ticks. At 100 ticks a second, 200 and 50
    // make 2.5 s.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stoull(field);
        if (i == 15) system = std::stoull(field);
    }
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

TEST(TabletStandIn, OutOfDescriptorsItWaitsAndRecovers) {
    StandIn standIn({"--max-files", "24"});
    struct Case {
        const char* what;
        int port;
    };
    for (const auto& c : {Case{"HTTP", standIn.port()}, Case{"pictures", standIn.port() + 1}}) {
        SCOPED_TRACE(c.what);
        // More connections than the stand-in has descriptors: the rest wait in its backlog.
        std::vector<int> held;
        for (int i = 0; i < 30; ++i) held.push_back(connectTo(c.port));
        const double before = cpuSeconds(standIn.pid());
        std::this_thread::sleep_for(1500ms);
        const double used = cpuSeconds(standIn.pid()) - before;
        std::printf("%s: %.2f s of CPU in 1.5 s out of descriptors\n", c.what, used);
        // Retrying accept at once would take the whole 1.5 s.
        EXPECT_LT(used, 0.5);
        for (int fd : held) close(fd);
        // Descriptors come back as the closed connections end: the stand-in serves again.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        std::string status;
        // Recovery is checked over HTTP in both rounds, because the descriptor limit belongs to
        // the process and the picture connections use up the same supply.
        while ((status = http(standIn.port(), "GET", "/" + standIn.key() + "/state").first) != "HTTP/1.0 200 OK" &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(status, "HTTP/1.0 200 OK");
    }
}

}  // namespace
