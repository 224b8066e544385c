#pragma once

#include "platform/net/Connection.h"

#include <chrono>

namespace platform::net {

// Connections on Boost.Beast over Asio TCP. Their queue must be a serial queue made by
// platform::dispatch::makeSerialQueue, whose io_context runs the I/O.
struct BeastOptions {
    // A connect plus opening handshake that takes longer ends as waiting.
    std::chrono::milliseconds openTimeout{5000};
    // Unsent bytes the kernel may hold (TCP_NOTSENT_LOWAT): on a slow link a message is taken
    // only when it can go out. 0 leaves the kernel's default (no limit).
    int unsentLimit = 16 * 1024;
    // Keep-alive: a ping once the tablet has been silent this long, and failure once nothing has
    // come from it and none of our bytes has been acknowledged for idleTimeout. A slow link whose
    // acknowledgements still trickle in stays up.
    std::chrono::milliseconds pingAfter{3000};
    std::chrono::milliseconds idleTimeout{10000};
    // A ping whose pong has not come this long after it left fails the connection. Longer than
    // the two pictures a slow link may still be carrying ahead of the pong.
    std::chrono::milliseconds pongTimeout{10000};
    // What the tablet may send: the link reads and ignores it, so a message is small.
    std::size_t maxMessage = 64 * 1024;
    // What the tablet may make the link read each second, in bytes and in frames (messages,
    // pings, pongs); more waits for the next second. A real tablet sends next to nothing.
    std::size_t readBytesPerSecond = 1024 * 1024;
    std::size_t readFramesPerSecond = 50;
};

std::shared_ptr<ConnectionFactory> makeBeastConnectionFactory(BeastOptions options = {});

}  // namespace platform::net
