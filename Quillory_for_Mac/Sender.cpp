/*
 * Turns typed address text into a WebSocket endpoint and runs one connection to it, carrying
 * pictures as binary messages and small JSON objects as text. The main thread starts and stops the
 * link, while the connection, the ready flag and the counters are touched only on the link's
 * serial queue. Reaching ready queues the hello, lets pictures through and begins the receive
 * loop. Callbacks compare their connection with the current one, so a late answer from a replaced
 * link changes nothing. States go back to the owner through the main queue.
 */
#include "Sender.h"

#include "platform/base/WeakCall.h"
#include "platform/text/Text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

using platform::weakCall;
using platform::weakCallOn;
using platform::net::Connection;

namespace {

constexpr int defaultPort = 8765;

}  // namespace

std::optional<OverlayAddress> parseOverlayAddress(const std::string& text) {
    if (text.size() > maxOverlayAddressLength) return std::nullopt;
    auto candidate = platform::text::trimmed(text);
    if (candidate.find("://") == std::string::npos) candidate = "http://" + candidate;
    auto url = platform::text::parseUrl(candidate);
    if (!url || url->host.empty()) return std::nullopt;
    std::string key;
    for (const auto& segment : url->segments) {
        if (!segment.empty()) {
            key = segment;
            break;
        }
    }
    // Counts characters, not bytes. A text without a path leaves the key empty and is refused here
    // as well.
    if (platform::text::characterCount(key) < 6) return std::nullopt;
    const int port = url->port.value_or(defaultPort);
    // The picture socket is one port up, and that must still be a port.
    if (port < 0 || port >= std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
    // The largest port let through is 65534, which gives 65535, so the cast can't wrap.
    return OverlayAddress{url->host, static_cast<std::uint16_t>(port + 1), key};
}

std::string OverlayAddress::socketUrl() const { return "ws://" + host + ":" + std::to_string(socketPort); }

std::shared_ptr<Sender> Sender::make(std::shared_ptr<platform::dispatch::Queue> mainQueue,
                                     std::shared_ptr<platform::net::ConnectionFactory> connections) {
    return std::make_shared<Sender>(Token{}, std::move(mainQueue), std::move(connections));
}

Sender::Sender(Token, std::shared_ptr<platform::dispatch::Queue> mainQueue,
               std::shared_ptr<platform::net::ConnectionFactory> connections)
    : mainQueue_(std::move(mainQueue)),
      connections_(std::move(connections)),
      queue_(platform::dispatch::makeSerialQueue("quillory.mac.sender",
                                                  platform::dispatch::Priority::defaultPriority)) {}

Sender::~Sender() {
    // The connection must not outlive its link open.
    if (queue_->isCurrent()) {
        // A callback that locked its weak pointer can hold the last reference, so destruction may
        // happen on the link's queue; a sync from there would wait for itself forever.
        reset();
    } else {
        queue_->sync([this] { reset(); });
    }
}

// Even an address that can't be parsed ends the previous link. The owner hears idle first, then
// connecting or failed, both after this call has returned to the main queue.
void Sender::start(const std::string& address, const std::string& name) {
    mainQueue_->assertCurrent();
    queue_->sync([this] { reset(); });
    report(State::idle());

    auto parsed = parseOverlayAddress(address);
    std::shared_ptr<Connection> connection;
    if (parsed) {
        connection = connections_->makeConnection(parsed->socketUrl());
    }
    if (!connection) {
        report(State::failed(std::string(notAnOverlayAddressText)));
        return;
    }
    // Must precede the connection's start: handleState ignores any connection that isn't the
    // stored one.
    queue_->sync([this, &connection] {
        queue_->assertCurrent();
        connection_ = connection;
    });
    report(State::connecting());

    // The connection keeps this handler, so a strong reference to the connection inside it would
    // be a cycle.
    std::weak_ptr<Sender> weakSelf = weak_from_this();
    std::weak_ptr<Connection> weakConnection = connection;
    connection->setStateHandler([weakSelf, weakConnection, key = parsed->key, name](
                                    Connection::State state, const platform::OptionalError&) {
        auto self = weakSelf.lock();
        auto connection = weakConnection.lock();
        if (!self || !connection) return;
        self->handleState(connection, state, key, name);
    });
    connection->start(queue_);
}

// Waiting for the reset means anything the old connection reported was queued on main before this
// idle, which is therefore the last state heard until the next start.
void Sender::stop() {
    mainQueue_->assertCurrent();
    queue_->sync([this] { reset(); });
    report(State::idle());
}

// The in-flight count restarts at zero because completions of the dropped connection no longer
// lower it. The sent-frames total is kept and runs across connections.
void Sender::reset() {
    queue_->assertCurrent();
    if (connection_) connection_->cancel();
    connection_.reset();
    ready_ = false;
    inFlight_ = 0;
}

void Sender::report(State state) {
    mainQueue_->async(weakCall(weak_from_this(), [state = std::move(state)](Sender& self) {
        if (self.onState) self.onState(state);
    }));
}

void Sender::handleState(const std::shared_ptr<Connection>& connection, Connection::State state,
                         const std::string& key, const std::string& name) {
    queue_->assertCurrent();
    if (connection != connection_) return;
    switch (state) {
    case Connection::State::waiting:
    case Connection::State::failed:
        // Waiting is treated like failure, so the link gives up at once instead of lingering until
        // the network returns.
        ready_ = false;
        report(State::failed(std::string(doesNotAnswerText)));
        connection->cancel();
        break;
    case Connection::State::ready:
        sendJSON({{"type", "hello"}, {"role", "picture"}, {"key", key}, {"name", name}});
        ready_ = true;
        report(State::connected());
        receive(connection);
        break;
    case Connection::State::cancelled:
        // Nothing is reported, so the text of a failure that led to the cancel stays in place.
        ready_ = false;
        break;
    case Connection::State::setup:
    case Connection::State::preparing:
        break;
    }
}

// Each call takes one message, and success arms the next. The contents are ignored; the loop
// serves to notice the connection ending.
void Sender::receive(const std::shared_ptr<Connection>& connection) {
    std::weak_ptr<Sender> weakSelf = weak_from_this();
    std::weak_ptr<Connection> weakConnection = connection;
    connection->receiveMessage([weakSelf, weakConnection](std::optional<Connection::Message>,
                                                          const platform::OptionalError& error) {
        auto self = weakSelf.lock();
        auto connection = weakConnection.lock();
        if (!self || !connection) return;
        self->queue_->assertCurrent();
        if (connection != self->connection_) return;
        if (!error) {
            self->receive(connection);
            return;
        }
        self->ready_ = false;
        const bool unreadable = error->domain == Connection::protocolViolation;
        self->report(State::failed(std::string(unreadable ? unreadableText : closedText)));
    });
}

void Sender::sendFrame(std::vector<std::uint8_t> data) {
    weakCallOn(queue_, weak_from_this(), &Sender::sendOnQueue)(std::move(data));
}

void Sender::sendOnQueue(std::vector<std::uint8_t> data) {
    queue_->assertCurrent();
    // Checked again here because an earlier canSend answer may be stale. With two pictures
    // unconfirmed a third is dropped, until a completion frees a slot.
    if (!connection_ || !canSendOnQueue()) return;
    ++inFlight_;
    std::weak_ptr<Sender> weakSelf = weak_from_this();
    // A send of a connection that was stopped meanwhile counts against nothing: not the next one's window.
    std::weak_ptr<Connection> weakConnection = connection_;
    connection_->send(std::move(data), Connection::Opcode::binary, [weakSelf, weakConnection](const platform::OptionalError& error) {
        auto self = weakSelf.lock();
        if (!self) return;
        const bool succeeded = !error;
        self->queue_->async([weakSelf, weakConnection, succeeded] {
            auto self = weakSelf.lock();
            auto connection = weakConnection.lock();
            if (!self || !connection) return;
            self->queue_->assertCurrent();
            if (connection != self->connection_) return;
            // A failed send frees its slot too, but only a successful one adds to the total.
            self->inFlight_ = std::max<std::int64_t>(self->inFlight_ - 1, 0);
            if (succeeded) ++self->framesSent_;
        });
    });
}

void Sender::sendJSON(const std::map<std::string, std::string>& object) {
    queue_->async(weakCall(weak_from_this(), &Sender::sendJSONOnQueue, object));
}

// Not held back by the ready flag or the picture window, and not counted in it.
void Sender::sendJSONOnQueue(const std::map<std::string, std::string>& object) {
    queue_->assertCurrent();
    if (!connection_) return;
    std::string text;
    try {
        text = nlohmann::json(object).dump();
    } catch (const nlohmann::json::exception&) {
        return;  // e.g. a name that is not valid UTF-8
    }
    connection_->send(std::vector<std::uint8_t>(text.begin(), text.end()), Connection::Opcode::text, {});
}

bool Sender::canSendOnQueue() const {
    queue_->assertCurrent();
    return ready_ && inFlight_ < maxInFlight;
}

bool Sender::canSend() {
    return queue_->syncResult([this] { return canSendOnQueue(); });
}

std::int64_t Sender::framesSent() {
    return queue_->syncResult([this] {
        queue_->assertCurrent();
        return framesSent_;
    });
}

std::int64_t Sender::inFlight() {
    return queue_->syncResult([this] {
        queue_->assertCurrent();
        return inFlight_;
    });
}
