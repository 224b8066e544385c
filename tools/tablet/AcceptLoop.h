#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>

namespace tablet {

// Accepts connections for as long as its acceptor is open. Out of descriptors, it waits a moment
// before the next accept instead of spinning; a peer that already holds `perPeer` connections has
// the next one closed at once. Lives on the io_context's one thread.
class AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
public:
    // Held by a connection's session for as long as the connection counts against its peer.
    using Slot = std::shared_ptr<void>;
    using Handler = std::function<void(boost::asio::ip::tcp::socket, Slot)>;
    using Refused = std::function<void(const boost::asio::ip::address&)>;

    static void start(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor, std::size_t perPeer, Handler handler,
                      Refused refused = {});

    AcceptLoop(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor, std::size_t perPeer, Handler handler,
               Refused refused);

private:
    void next();
    void take(boost::asio::ip::tcp::socket socket);

    std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    const std::size_t perPeer_;
    Handler handler_;
    Refused refused_;
    boost::asio::steady_timer backoff_;
    std::map<boost::asio::ip::address, std::size_t> peers_;
};

}  // namespace tablet
