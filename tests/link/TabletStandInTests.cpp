// The tablet stand-in itself: what its picture socket accepts and rejects, and what it serves.
#include "platform/net/linux/BeastConnection.h"
#include "tools/tablet/Fingerprint.h"
#include "tools/tablet/testing/StandIn.h"
#include "tools/tablet/testing/TestPictures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <iterator>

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
        connection_ = platform::net::makeBeastConnectionFactory()->makeConnection("ws://127.0.0.1:" + std::to_string(port));
        connection_->setStateHandler([seen = seen_](Connection::State state, const platform::OptionalError&) {
            seen->update([&] { seen->states.push_back(state); });
        });
        connection_->start(queue_);
    }
    ~Client() {
        queue_->sync([this] { connection_->cancel(); });
    }

    bool waitFor(Connection::State state) {
        return seen_->wait([&] { return std::find(seen_->states.begin(), seen_->states.end(), state) != seen_->states.end(); });
    }
    void send(Connection::Opcode opcode, std::vector<std::uint8_t> data) {
        queue_->async([this, opcode, data = std::move(data)]() mutable { connection_->send(std::move(data), opcode, {}); });
    }
    // True when the peer ends the connection (the read fails) within the time.
    bool readFails() {
        queue_->async([connection = connection_, seen = seen_] { read(connection, seen); });
        return seen_->wait([&] { return seen_->readFailed; });
    }

private:
    struct Seen {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Connection::State> states;
        bool readFailed = false;

        void update(const std::function<void()>& change) {
            std::lock_guard lock(mutex);
            change();
            changed.notify_all();
        }
        bool wait(const std::function<bool()>& done) {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, 5s, done);
        }
    };

    static void read(const std::shared_ptr<Connection>& connection, const std::shared_ptr<Seen>& seen) {
        std::weak_ptr<Connection> weak = connection;
        connection->receiveMessage([weak, seen](std::optional<Connection::Message>, const platform::OptionalError& error) {
            auto connection = weak.lock();
            if (!error && connection) return read(connection, seen);
            seen->update([&] { seen->readFailed = true; });
        });
    }

    std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
    std::shared_ptr<platform::dispatch::Queue> queue_ =
        platform::dispatch::makeSerialQueue("quillory.test.client", platform::dispatch::Priority::defaultPriority);
    std::shared_ptr<Connection> connection_;
};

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
    truncated.resize(truncated.size() - 100);
    struct Case {
        std::vector<std::uint8_t> picture;
        std::string outcome;  // the event's reason, or the picture's size
    };
    const Case cases[] = {
        {bytes("GIF89a not a jpeg"), "not-jpeg"},
        {tablet::testing::makeJpeg(1281, 64, 0, 2), "too-wide"},
        {truncated, "truncated"},
        {valid, "1280x720"},
    };
    for (const auto& c : cases) client.send(Connection::Opcode::binary, c.picture);
    ASSERT_TRUE(standIn.waitFor([](const auto& lines) {
        std::size_t n = 0;
        for (const auto& line : lines) n += line.rfind("picture ", 0) == 0 || line.rfind("invalid-picture ", 0) == 0;
        return n == 4;
    }, 5s));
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

    std::ifstream file(saved, std::ios::binary);
    const std::vector<std::uint8_t> content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, valid);
}

// One HTTP/1.0 exchange: the status line and the body.
std::pair<std::string, std::string> http(int port, const std::string& method, const std::string& path,
                                         const std::string& body = "") {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return {};
    }
    const auto request = method + " " + path + " HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\n\r\n" + body;
    (void)!write(fd, request.data(), request.size());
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
    for (const char* path : {"draw", "viewer", "ink.js"}) EXPECT_EQ(http(port, "GET", base + path).first, "HTTP/1.0 200 OK");
    EXPECT_EQ(http(port, "GET", "/wrongkey1/").first, "HTTP/1.0 404 Not Found");
    EXPECT_EQ(http(port, "GET", base + "picture.jpg").first, "HTTP/1.0 404 Not Found");

    auto ink = nlohmann::json::parse(http(port, "GET", base + "ink").second);
    EXPECT_EQ(ink["rects"], nlohmann::json::parse(R"([{"x":100,"y":200,"w":300,"h":50,"color":"#ff0000"}])"));
    const auto version = ink["version"].get<int>();
    EXPECT_EQ(http(port, "GET", base + "ink?after=" + std::to_string(version)).first, "HTTP/1.0 204 No Content");

    const auto replacement = R"({"rects":[{"x":0,"y":0,"w":10,"h":10,"color":"#00ff00"}],)"
                             R"("strokes":[{"id":"a","color":"#0000ff","width":4,"points":[[1,2],[3,4]]}]})";
    EXPECT_EQ(http(port, "PUT", base + "ink", replacement).first, "HTTP/1.0 200 OK");
    ink = nlohmann::json::parse(http(port, "GET", base + "ink").second);
    EXPECT_GT(ink["version"].get<int>(), version);
    EXPECT_EQ(ink["rects"][0]["color"], "#00ff00");
    EXPECT_EQ(ink["strokes"][0]["points"][1][0], 3);
    for (const char* bad : {"{", R"({"rects":[{"x":"a"}]})", R"({"rects":[{"x":0,"y":0,"w":1,"h":1,"color":"red"}]})"}) {
        EXPECT_EQ(http(port, "PUT", base + "ink", bad).first, "HTTP/1.0 400 Bad Request") << bad;
    }
    EXPECT_EQ(nlohmann::json::parse(http(port, "GET", base + "ink").second), ink);
}

}  // namespace
