#pragma once

#include "platform/base/Error.h"
#include "platform/dispatch/Queue.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::net {

// A WebSocket client connection (version 13, plain TCP, no subprotocol), in the shape of the
// network framework's connection: state events, whole-message sends and reads, cancel.
// Lives on the queue given to start(): every event and completion is delivered there, and every
// call but setStateHandler/start is made there.
class Connection {
public:
    enum class State { setup, waiting, preparing, ready, failed, cancelled };
    enum class Opcode { binary, text };

    struct Message {
        Opcode opcode = Opcode::binary;
        std::vector<std::uint8_t> data;
    };

    // The error accompanies waiting and failed.
    using StateHandler = std::function<void(State, const OptionalError&)>;
    // Runs once the network stack has taken the data (or with the error that stopped it).
    using SendCompletion = std::function<void(const OptionalError&)>;
    // The domain of a read's error when the peer broke the WebSocket protocol; the connection has
    // closed with the code the protocol names for it.
    static constexpr const char* protocolViolation = "WebSocket.protocolViolation";
    // Runs once per complete incoming message, or with an error.
    using ReceiveCompletion = std::function<void(std::optional<Message>, const OptionalError&)>;

    virtual ~Connection() = default;

    // Before start().
    virtual void setStateHandler(StateHandler handler) = 0;
    // Opens the connection; events follow on `queue`.
    virtual void start(std::shared_ptr<dispatch::Queue> queue) = 0;
    // One complete message. A missing completion means nobody observes the outcome.
    virtual void send(std::vector<std::uint8_t> data, Opcode opcode, SendCompletion completion) = 0;
    virtual void receiveMessage(ReceiveCompletion completion) = 0;
    // Closes the connection; pending operations complete with an error and a cancelled event follows.
    virtual void cancel() = 0;
};

// Makes connections; chosen at the process entry and handed to whoever opens connections.
class ConnectionFactory {
public:
    virtual ~ConnectionFactory() = default;
    // `url` is "ws://" HOST ":" PORT with no path. None when it names no endpoint.
    virtual std::shared_ptr<Connection> makeConnection(const std::string& url) = 0;
};

}  // namespace platform::net
