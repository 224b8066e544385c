/*
 * Serves HTTP connections, with one session object for each accepted socket. A session reads a
 * header, then the body, answers, writes the response, and starts over while the response keeps
 * the connection alive. A request that opens a live WebSocket leaves this cycle: its socket, slot
 * and request go to serveLive(). One asynchronous operation is pending at a time, and its handler
 * holds the shared_ptr that keeps the session alive.
 */
#include "AcceptLoop.h"
#include "Http.h"
#include "Servers.h"

#include <boost/beast/core.hpp>

#include <chrono>
#include <optional>

namespace tablet {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// A browser opens a handful of connections to a host, the app's ink page one or two; a few
// tablets and the app together stay far under the total.
constexpr AcceptLoop::Limits httpConnections{.perPeer = 32, .total = 256};
// A request's headers come in one packet or two; a connection that trickles them, or sits idle
// between requests, gives its place back soon.
constexpr std::chrono::seconds headerTimeLimit{5};
// A body of the largest size over a slow wireless link.
constexpr std::chrono::seconds bodyTimeLimit{20};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket socket, AcceptLoop::SlotPtr slot, Tablet& tablet)
        : stream_(std::move(socket)), slot_(std::move(slot)), tablet_(tablet) {}

    void start() {
        // The closure holds a weak pointer because the session holds the slot: a strong one would
        // make a cycle that keeps both alive. Closing the stream makes the pending operation fail,
        // and its handler then lets go of the session.
        slot_->evict = [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->stream_.close();
        };
        read();
    }

private:
    void read() {
        slot_->setWaiting(true);
        // A Beast parser takes a single message, so each request needs a fresh one with the limits
        // set again. buffer_ is kept, since it may already hold the start of the next request.
        parser_.emplace();
        http::limit(*parser_);
        stream_.expires_after(headerTimeLimit);
        beast::http::async_read_header(stream_, buffer_, *parser_,
                                       [self = shared_from_this()](const boost::system::error_code& code, std::size_t) {
                                           if (code) return self->close();
                                           self->readBody();
                                       });
    }

    void readBody() {
        // Replaces the header's deadline, and runs on through the write of the response, as
        // respond() sets no new one.
        stream_.expires_after(bodyTimeLimit);
        beast::http::async_read(stream_, buffer_, *parser_,
                                [self = shared_from_this()](const boost::system::error_code& code, std::size_t) {
                                    if (code) return self->close();
                                    self->respond();
                                });
    }

    void respond() {
        slot_->setWaiting(false);
        if (const auto live = http::liveRequest(parser_->get(), tablet_)) {
            // The slot moves with the socket, so the connection keeps its place. No further
            // handler is started here, so this session ends once the current one returns.
            return serveLive(stream_.release_socket(), std::move(slot_), parser_->release(), *live, tablet_);
        }
        // async_write only refers to the response; the handler's copy of the pointer keeps it
        // until the write is done.
        auto response = std::make_shared<http::Response>(http::respond(parser_->get(), tablet_));
        beast::http::async_write(stream_, *response,
                                 [self = shared_from_this(), response](const boost::system::error_code& code,
                                                                       std::size_t) {
                                     if (code || !response->keep_alive()) return self->close();
                                     self->read();
                                 });
    }

    void close() {
        boost::system::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    beast::tcp_stream stream_;
    AcceptLoop::SlotPtr slot_;
    Tablet& tablet_;
    beast::flat_buffer buffer_;
    std::optional<http::RequestParser> parser_;
};

}  // namespace

void acceptHttp(std::shared_ptr<tcp::acceptor> acceptor, Tablet& tablet) {
    AcceptLoop::start(
        std::move(acceptor), httpConnections,
        [&tablet](tcp::socket socket, AcceptLoop::SlotPtr slot) {
            std::make_shared<HttpSession>(std::move(socket), std::move(slot), tablet)->start();
        },
        [&tablet](const asio::ip::address& peer) {
            tablet.event("refused-peer address=" + peer.to_string() + " reason=too-many");
        },
        [&tablet](const asio::ip::address& peer) { tablet.event("made-room address=" + peer.to_string()); });
}

}  // namespace tablet
