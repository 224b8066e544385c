/*
 * Serves HTTP connections, each through a session that reads a request, writes the answer and
 * reads again until an error or a response without keep-alive. A session lives through the shared
 * pointers in its pending handlers; when the last is gone, its socket closes and its slot gives
 * the count back to the AcceptLoop. Sessions refer to the Tablet without owning it, so it must
 * outlive them.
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

// A browser opens a handful of connections to a host; the app's ink page one or two.
constexpr std::size_t httpConnectionsPerPeer = 32;

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket socket, AcceptLoop::Slot slot, Tablet& tablet)
        : stream_(std::move(socket)), slot_(std::move(slot)), tablet_(tablet) {}

    void read() {
        // A Beast parser handles one message, so each request gets a new one. buffer_ stays, as it
        // may already hold the start of the next request.
        parser_.emplace();
        http::limit(*parser_);
        // The 60 seconds also cover writing the answer, as nothing resets them before the next
        // read().
        stream_.expires_after(std::chrono::seconds(60));
        beast::http::async_read(stream_, buffer_, *parser_,
                                [self = shared_from_this()](const boost::system::error_code& code, std::size_t) {
                                    if (code) return self->close();
                                    self->respond();
                                });
    }

private:
    void respond() {
        // The write is asynchronous and refers to the response, so the handler shares ownership
        // until it is done.
        auto response = std::make_shared<http::Response>(http::respond(parser_->get(), tablet_));
        beast::http::async_write(stream_, *response,
                                 [self = shared_from_this(), response](const boost::system::error_code& code, std::size_t) {
                                     if (code || !response->keep_alive()) return self->close();
                                     self->read();
                                 });
    }

    void close() {
        boost::system::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    beast::tcp_stream stream_;
    AcceptLoop::Slot slot_;
    Tablet& tablet_;
    beast::flat_buffer buffer_;
    std::optional<http::RequestParser> parser_;
};

}  // namespace

void acceptHttp(std::shared_ptr<tcp::acceptor> acceptor, Tablet& tablet) {
    AcceptLoop::start(std::move(acceptor), httpConnectionsPerPeer, [&tablet](tcp::socket socket, AcceptLoop::Slot slot) {
        std::make_shared<HttpSession>(std::move(socket), std::move(slot), tablet)->read();
    });
}

}  // namespace tablet
