#pragma once

// A tablet that misbehaves on purpose, in a thread of the test: it listens on loopback where an
// overlay address's picture socket would be, and hands each connection it accepts to a
// behaviour. Header-only; needs Boost.Beast.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace quillory::test {

class HostileTablet {
public:
    using Socket = boost::asio::ip::tcp::socket;
    // Runs in the tablet's thread for one connection; returns when done with it.
    using Behaviour = std::function<void(Socket&, HostileTablet&)>;

    explicit HostileTablet(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
        using boost::asio::ip::tcp;
        acceptor_.open(tcp::v4());
        acceptor_.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        acceptor_.listen();
        thread_ = std::thread([this] { serve(); });
    }

    ~HostileTablet() {
        stopping_ = true;
        // Wakes the blocking accept; connections notice `stopping` within their send time limit.
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        thread_.join();
    }

    HostileTablet(const HostileTablet&) = delete;
    HostileTablet& operator=(const HostileTablet&) = delete;

    // The overlay address whose picture socket (one port up) is this tablet.
    std::string address() const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port() - 1) + "/hostile/";
    }
    int connections() const { return connections_; }
    // Bytes this tablet managed to hand to the kernel; the app reading little keeps it small.
    std::uint64_t bytesWritten() const { return written_; }
    bool stopping() const { return stopping_; }

    // Reads the opening request up to its blank line (bounded), returns it.
    static std::string readRequest(Socket& socket) {
        std::string request;
        char c;
        while (request.size() < 65536 && request.find("\r\n\r\n") == std::string::npos) {
            boost::system::error_code error;
            if (boost::asio::read(socket, boost::asio::buffer(&c, 1), error) != 1) break;
            request += c;
        }
        return request;
    }

    // Writes `bytes` whole, then keeps writing `filler` until the app stops taking it or the
    // tablet ends.
    void writeEndlessly(Socket& socket, const std::string& bytes, const std::string& filler) {
        if (!writeAll(socket, bytes)) return;
        while (!stopping_ && writeAll(socket, filler)) {
        }
    }

    // Writes everything, retrying on the send time limit so that `stopping` is noticed.
    bool writeAll(Socket& socket, const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            if (stopping_) return false;
            const auto sent = ::send(socket.native_handle(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                return false;
            }
            done += static_cast<std::size_t>(sent);
            written_ += static_cast<std::uint64_t>(sent);
        }
        return true;
    }

    // Answers the opening handshake properly; false when the app went away first.
    static bool acceptWebSocket(Socket& socket) {
        boost::beast::websocket::stream<Socket&> ws(socket);
        boost::system::error_code error;
        ws.accept(error);
        return !error;
    }

    // Neither reads nor writes until the tablet ends: an iPad gone to sleep.
    void sleep() {
        while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

private:
    void serve() {
        while (!stopping_) {
            boost::system::error_code error;
            Socket socket(context_);
            acceptor_.accept(socket, error);
            if (error) return;
            ++connections_;
            timeval limit{0, 200 * 1000};
            ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            behaviour_(socket, *this);
        }
    }

    Behaviour behaviour_;
    boost::asio::io_context context_;
    boost::asio::ip::tcp::acceptor acceptor_{context_};
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::atomic<std::uint64_t> written_{0};
};

}  // namespace quillory::test
