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
#include <optional>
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

    // One frame from the app (a client's frames are masked), unmasked; none when the app closed
    // the socket or the tablet ends first.
    struct Frame {
        int opcode = 0;
        std::string payload;
    };
    std::optional<Frame> readFrame(Socket& socket) {
        std::string header;
        if (!readExactly(socket, header, 2)) return std::nullopt;
        Frame frame{header[0] & 0x0F, {}};
        std::uint64_t length = static_cast<std::uint8_t>(header[1]) & 0x7F;
        const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
        std::string bytes;
        if (!readExactly(socket, bytes, extended + 4)) return std::nullopt;
        if (extended) length = 0;
        for (std::size_t i = 0; i < extended; ++i) length = length << 8 | static_cast<std::uint8_t>(bytes[i]);
        const std::string key = bytes.substr(extended);
        if (length > (16u << 20) || !readExactly(socket, frame.payload, length)) return std::nullopt;
        for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= key[i % 4];
        return frame;
    }

    // The code of the app's close frame, read past whatever it sends first; none when the socket
    // ends without one.
    std::optional<int> readCloseCode(Socket& socket) {
        while (auto frame = readFrame(socket)) {
            if (frame->opcode != 0x8) continue;
            if (frame->payload.size() < 2) return 0;
            return static_cast<std::uint8_t>(frame->payload[0]) << 8 | static_cast<std::uint8_t>(frame->payload[1]);
        }
        return std::nullopt;
    }

    // Writes `frame` over and over until the tablet ends, while a second thread reads what the app
    // sends and counts its pongs: a flood from a tablet that does take the answers.
    void floodReading(Socket& socket, const std::string& frame) {
        std::thread reader([&] {
            while (auto got = readFrame(socket)) {
                if (got->opcode == 0xA) ++pongs_;
            }
        });
        std::string batch;
        while (batch.size() < 64 * 1024) batch += frame;
        writeEndlessly(socket, "", batch);
        reader.join();
    }
    std::uint64_t pongsReceived() const { return pongs_; }

    // Neither reads nor writes until the tablet ends: an iPad gone to sleep.
    void sleep() {
        while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

private:
    // Reads `count` bytes into `into`, waiting out the receive time limit so that `stopping` is noticed.
    bool readExactly(Socket& socket, std::string& into, std::size_t count) {
        into.resize(count);
        std::size_t done = 0;
        while (done < count) {
            if (stopping_) return false;
            const auto got = ::recv(socket.native_handle(), into.data() + done, count - done, 0);
            if (got == 0) return false;
            if (got < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                return false;
            }
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

    void serve() {
        while (!stopping_) {
            boost::system::error_code error;
            Socket socket(context_);
            acceptor_.accept(socket, error);
            if (error) return;
            ++connections_;
            timeval limit{0, 200 * 1000};
            ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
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
    std::atomic<std::uint64_t> pongs_{0};
};

}  // namespace quillory::test
