/*
 * Serves the picture connections: accepts them within limits, runs the WebSocket handshake and
 * passes each whole message to the connection's receiver, whose verdict decides whether a close
 * frame is sent. Reading and writing are two separate chains of asynchronous calls, in which each
 * handler starts the next step. These handlers hold a shared pointer to the session, so it lives
 * until both chains have stopped, and its destructor then reports the end. There are no locks, so
 * the handlers must run one at a time on the tablet's thread.
 */
#include "AcceptLoop.h"
#include "PictureReceiver.h"
#include "Servers.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdio>
#include <deque>

namespace tablet {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t pacedChunk = 4096;
// The app keeps one picture connection; tests and benchmarks a few.
constexpr AcceptLoop::Limits pictureConnections{.perPeer = 16, .total = 64};
// A connection that has not said hello by then is no app's.
constexpr std::chrono::seconds helloTimeLimit{5};
// The app's pictures are far smaller; a 1280-wide JPEG of noise is about 1 MB.
constexpr std::size_t maxMessage = 8 * 1024 * 1024;

// One picture connection. Its handlers hold it; it ends when the last of them has run.
class PictureSession : public std::enable_shared_from_this<PictureSession> {
public:
    PictureSession(tcp::socket socket, AcceptLoop::SlotPtr slot, Tablet& tablet, int id)
        : ws_(std::move(socket)),
          slot_(std::move(slot)),
          tablet_(tablet),
          id_(id),
          pace_(ws_.get_executor()),
          chatter_(ws_.get_executor()),
          hello_(ws_.get_executor()),
          receiver_(tablet, id) {}

    ~PictureSession() {
        if (!open_) return;
        --tablet_.connections;
        tablet_.event("closed id=" + std::to_string(id_) + " reason=" + endReason_);
    }

    // Needs a session already owned by a shared pointer, so it cannot be called from the
    // constructor: the weak pointer taken here would be empty and shared_from_this would throw.
    void run() {
        const auto& options = tablet_.options;
        tablet_.event("connection id=" + std::to_string(id_));
        // Until its hello, a connection may make room for a newer one.
        slot_->evict = [weak = weak_from_this()] {
            // Weak, because the session owns the slot and the slot owns this function: a shared
            // pointer would form a ring that keeps both alive.
            auto self = weak.lock();
            if (!self) return;
            self->endReason_ = "made-room";
            boost::system::error_code ignored;
            // Closing the socket makes the pending operations fail, and their handlers then let go
            // of the session.
            beast::get_lowest_layer(self->ws_).socket().close(ignored);
        };
        auto& socket = beast::get_lowest_layer(ws_).socket();
        if (options.refuse) {
            boost::system::error_code ignored;
            socket.close(ignored);
            tablet_.event("refused id=" + std::to_string(id_));
            return;
        }
        if (options.stallHandshake) {
            tablet_.event("stalling id=" + std::to_string(id_));
            hold();
            return;
        }
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(maxMessage);
        // Started before the handshake, so the time limit covers handshake and hello together.
        awaitHello();
        // A plain this is enough: the callback belongs to the stream, a member of the session, and
        // a shared pointer in it would keep the session alive for good.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) tablet_.event("pong id=" + std::to_string(id_));
        });
        ws_.async_accept([self = shared_from_this()](const boost::system::error_code& code) {
            if (code) {
                self->tablet_.event("handshake-failed id=" + std::to_string(self->id_) + " reason=" + code.message());
                return;
            }
            // Set together with the count below, as the destructor takes one off the count exactly
            // when this is true.
            self->open_ = true;
            ++self->tablet_.connections;
            self->tablet_.event("open id=" + std::to_string(self->id_));
            self->chatter();
            self->read();
        });
    }

private:
    struct Write {
        enum class Kind { text, ping, close } kind;
        std::string text;
        websocket::close_code code = websocket::close_code::normal;
    };

    // Reads the opening handshake and never answers it.
    void hold() {
        auto& socket = beast::get_lowest_layer(ws_).socket();
        socket.async_read_some(asio::buffer(holdBuffer_),
                               [self = shared_from_this()](const boost::system::error_code& code, std::size_t) {
                                   if (!code) self->hold();
                               });
    }

    // Closes the connection unless the hello has come within the time limit.
    void awaitHello() {
        hello_.expires_after(helloTimeLimit);
        hello_.async_wait([weak = weak_from_this()](const boost::system::error_code& code) {
            auto self = weak.lock();
            // The timer may have run out just before it was cancelled, and its handler then
            // arrives without an error code; hence the test for the hello itself.
            if (code || !self || self->receiver_.greeted()) return;
            self->tablet_.event("closing id=" + std::to_string(self->id_) + " reason=no-hello");
            boost::system::error_code ignored;
            beast::get_lowest_layer(self->ws_).socket().close(ignored);
        });
    }

    void read() {
        if (tablet_.options.readRate) return readPaced();
        ws_.async_read(buffer_, [self = shared_from_this()](const boost::system::error_code& code, std::size_t) {
            if (code) return self->end(code);
            self->message();
            self->read();
        });
    }

    // A slow link: at most the given bytes a second, in small pieces.
    void readPaced() {
        const auto now = Clock::now();
        if (nextRead_ > now) {
            pace_.expires_at(nextRead_);
            pace_.async_wait([self = shared_from_this()](const boost::system::error_code& code) {
                if (!code) self->readPiece();
            });
            return;
        }
        readPiece();
    }

    void readPiece() {
        ws_.async_read_some(buffer_, pacedChunk,
                            [self = shared_from_this()](const boost::system::error_code& code, std::size_t bytes) {
                                if (code) return self->end(code);
                                // The time this piece should have taken: 4096 bytes at 8192 a
                                // second cost half a second.
                                const auto cost = std::chrono::nanoseconds(static_cast<std::int64_t>(
                                    static_cast<double>(bytes) * 1e9 / *self->tablet_.options.readRate));
                                // Counting from now when the link was idle means that idle time is
                                // not saved up for a later burst.
                                self->nextRead_ = std::max(self->nextRead_, Clock::now()) + cost;
                                if (self->ws_.is_message_done()) self->message();
                                self->read();
                            });
    }

    void end(const boost::system::error_code& code) {
        endReason_ = code == websocket::error::closed ? "closed-by-client" : code.message();
        // The chatter and pace timers hold the session; left running, they would delay its end and
        // the closed event.
        chatter_.cancel();
        pace_.cancel();
        hello_.cancel();
    }

    void message() {
        const bool binary = ws_.got_binary();
        auto data = buffer_.data();
        const auto* begin = static_cast<const std::uint8_t*>(data.data());
        std::vector<std::uint8_t> bytes(begin, begin + data.size());
        // Emptied before the check for closing, so messages that arrive after our close are
        // dropped without filling the buffer.
        buffer_.consume(buffer_.size());
        if (closing_) return;
        switch (receiver_.message(binary, std::move(bytes))) {
        case PictureReceiver::Verdict::carryOn:
            // True from the accepted hello on; the hello's time limit then no longer applies.
            if (receiver_.greeted()) {
                hello_.cancel();
                slot_->setWaiting(false);
            }
            break;
        case PictureReceiver::Verdict::reject: close(websocket::close_code::policy_error); break;
        case PictureReceiver::Verdict::close: close(websocket::close_code::normal); break;
        }
    }

    // The close is queued behind what is already waiting, so earlier texts and pings still go out
    // first. message() returns early once closing_ is set, so a second close is not queued.
    void close(websocket::close_code code) {
        closing_ = true;
        outbox_.push_back({Write::Kind::close, {}, code});
        write();
    }

    void chatter() {
        if (!tablet_.options.chatterMs || closing_) return;
        chatter_.expires_after(std::chrono::milliseconds(*tablet_.options.chatterMs));
        chatter_.async_wait([self = shared_from_this()](const boost::system::error_code& code) {
            if (code || self->closing_) return;
            self->outbox_.push_back({Write::Kind::text, R"({"type":"note","text":"from the tablet"})"});
            self->outbox_.push_back({Write::Kind::ping, {}});
            self->tablet_.event("chatter id=" + std::to_string(self->id_));
            self->write();
            self->chatter();
        });
    }

    // One write at a time, in order; nothing after a close.
    void write() {
        // This may be called at any time: during a write it does nothing, and the handler below
        // calls it again for the next entry.
        if (writing_ || outbox_.empty()) return;
        writing_ = true;
        // The default size lets this one handler serve writes, which report a size, and pings and
        // closes, which do not.
        auto done = [self = shared_from_this()](const boost::system::error_code& code, std::size_t = 0) {
            self->writing_ = false;
            const bool wasClose = self->outbox_.front().kind == Write::Kind::close;
            self->outbox_.pop_front();
            if (code || wasClose) {
                self->outbox_.clear();
                return;
            }
            self->write();
        };
        // The buffer below points into this entry, which must stay put until the write is done; a
        // deque does not move its elements when more are added at the end.
        auto& next = outbox_.front();
        switch (next.kind) {
        case Write::Kind::text:
            ws_.text(true);
            ws_.async_write(asio::buffer(next.text), done);
            break;
        case Write::Kind::ping:
            ws_.async_ping({}, [done](const boost::system::error_code& code) { done(code); });
            break;
        case Write::Kind::close:
            ws_.async_close(next.code, [done](const boost::system::error_code& code) { done(code); });
            break;
        }
    }

    // Declared before the timers, which take their executor from it when they are constructed.
    websocket::stream<beast::tcp_stream> ws_;
    AcceptLoop::SlotPtr slot_;
    Tablet& tablet_;
    const int id_;
    asio::steady_timer pace_;
    asio::steady_timer chatter_;
    asio::steady_timer hello_;
    PictureReceiver receiver_;
    beast::flat_buffer buffer_;
    std::array<char, 4096> holdBuffer_{};
    std::deque<Write> outbox_;
    Clock::time_point nextRead_{};
    std::string endReason_ = "unknown";
    bool open_ = false;
    bool closing_ = false;
    bool writing_ = false;
};

}  // namespace

void acceptPictures(std::shared_ptr<tcp::acceptor> acceptor, Tablet& tablet) {
    // Shared, so that copies of the function below count on together; the first connection gets id
    // 1.
    auto ids = std::make_shared<int>(0);
    AcceptLoop::start(
        std::move(acceptor), pictureConnections,
        [&tablet, ids](tcp::socket socket, AcceptLoop::SlotPtr slot) {
            // The temporary pointer is gone once run() has returned, and from then on only pending
            // handlers keep the session.
            std::make_shared<PictureSession>(std::move(socket), std::move(slot), tablet, ++*ids)->run();
        },
        [&tablet](const asio::ip::address& peer) {
            tablet.event("refused-peer address=" + peer.to_string() + " reason=too-many");
        },
        [&tablet](const asio::ip::address& peer) { tablet.event("made-room address=" + peer.to_string()); });
}

}  // namespace tablet
