#pragma once

#include "platform/base/ThreadAnnotations.h"
#include "platform/dispatch/Queue.h"
#include "platform/net/Connection.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The iPad's address, parsed: where its picture socket listens and the key of its overlay.
struct OverlayAddress {
    std::string host;
    std::uint16_t socketPort = 0;
    std::string key;

    // The picture socket's WebSocket address, "ws://HOST:PORT".
    std::string socketUrl() const;

    bool operator==(const OverlayAddress&) const = default;
};

// The longest text taken for an overlay address; a real one is a few dozen characters, and its
// key goes out in every hello.
constexpr std::size_t maxOverlayAddressLength = 2048;

// None when `text` is no overlay address (or longer than any).
std::optional<OverlayAddress> parseOverlayAddress(const std::string& text);

// The tablet link: carries the pictures of screen sharing to the iPad over a WebSocket.
// Lives on its own queue "quillory.mac.sender"; start/stop are called on the main thread,
// sendFrame/sendJSON from any thread, canSend from any thread but the link's queue.
class Sender : public std::enable_shared_from_this<Sender> {
public:
    class State {
    public:
        enum class Case { idle, connecting, connected, failed };

        static State idle() { return State(Case::idle, {}); }
        static State connecting() { return State(Case::connecting, {}); }
        static State connected() { return State(Case::connected, {}); }
        static State failed(std::string message) { return State(Case::failed, std::move(message)); }

        Case kind() const { return kind_; }
        // The text for the user; empty unless failed.
        const std::string& message() const { return message_; }

        bool operator==(const State& other) const {
            return kind_ == other.kind_ && (kind_ != Case::failed || message_ == other.message_);
        }

    private:
        State(Case kind, std::string message) : kind_(kind), message_(std::move(message)) {}
        Case kind_;
        std::string message_;
    };

    static constexpr std::string_view notAnOverlayAddressText =
        "That isn't an overlay address. Copy it from Quillory \u203a Settings \u203a Wireless.";
    static constexpr std::string_view doesNotAnswerText =
        "The iPad doesn't answer. Is Quillory open, on the same Wi\u2011Fi, with the wireless overlay on?";
    static constexpr std::string_view closedText =
        "The iPad closed the connection. Copy the address again from Quillory.";
    // The tablet broke the WebSocket rules; the connection has closed at once.
    static constexpr std::string_view unreadableText =
        "The iPad sent something this Mac can't read. Is Quillory on the iPad up to date?";

    static std::shared_ptr<Sender> make(std::shared_ptr<platform::dispatch::Queue> mainQueue,
                                        std::shared_ptr<platform::net::ConnectionFactory> connections);
    struct Token {
        explicit Token() = default;
    };
    Sender(Token, std::shared_ptr<platform::dispatch::Queue> mainQueue,
           std::shared_ptr<platform::net::ConnectionFactory> connections);
    ~Sender();

    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // Set once on the main thread before the first start; always called on the main thread.
    std::function<void(State)> onState;

    void start(const std::string& address, const std::string& name);
    void stop();
    // One complete JPEG picture; sent or silently dropped.
    void sendFrame(std::vector<std::uint8_t> data);
    // A flat object of texts, sent as compact JSON if a connection exists.
    void sendJSON(const std::map<std::string, std::string>& object);
    bool canSend();

    // Diagnostics (synchronous on the link's queue, like canSend).
    std::int64_t framesSent();
    std::int64_t inFlight();

private:
    // Pictures handed to the connection and not yet confirmed; more are dropped.
    static constexpr std::int64_t maxInFlight = 2;

    bool canSendOnQueue() const;
    void reset();
    void report(State state);
    void handleState(const std::shared_ptr<platform::net::Connection>& connection,
                     platform::net::Connection::State state, const std::string& key, const std::string& name);
    void receive(const std::shared_ptr<platform::net::Connection>& connection);
    void sendOnQueue(std::vector<std::uint8_t> data);
    void sendJSONOnQueue(const std::map<std::string, std::string>& object);

    std::shared_ptr<platform::dispatch::Queue> mainQueue_;
    std::shared_ptr<platform::net::ConnectionFactory> connections_;
    std::shared_ptr<platform::dispatch::Queue> queue_;
    std::shared_ptr<platform::net::Connection> connection_ GUARDED_BY(*queue_);
    std::int64_t inFlight_ GUARDED_BY(*queue_) = 0;
    bool ready_ GUARDED_BY(*queue_) = false;
    std::int64_t framesSent_ GUARDED_BY(*queue_) = 0;
};
