#include "platform/net/linux/BeastConnection.h"

#include "platform/dispatch/linux/AsioQueue.h"
#include "platform/net/linux/TcpProgress.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <functional>
#include <limits>
#include <utility>
#include <optional>

namespace platform::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

Error toError(const boost::system::error_code& code) {
    return Error(code.category().name(), code.value(), code.message());
}

// Errors decided on this side carry an errno value under the name of the generic category.
Error posixError(int code, std::string description) { return Error("generic", code, std::move(description)); }

// What the tablet may make this side read. Before the connection is open: its answer to the
// opening is a few lines, and Beast would read a hostile answer's body whole; once spent, the
// stream reads on only a byte a second, and the owner hears of it on the stream's next second.
// Once open: a pace of bytes and of frames (messages, pings, pongs) a second, so that a tablet
// flooding the link makes it do a bounded amount of work; more waits in the kernel, and the
// tablet's own sends block, until the next second.
class ReadBudget {
public:
    static constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

    void limit(std::size_t bytes, std::function<void()> spent) {
        remaining_ = bytes;
        onSpent_ = std::move(spent);
    }
    void pace(std::size_t bytesPerSecond, std::size_t framesPerSecond) {
        onSpent_ = nullptr;
        bytesPerSecond_ = std::max<std::size_t>(bytesPerSecond, 1);
        framesPerSecond_ = std::max<std::size_t>(framesPerSecond, 1);
        startSecond(Clock::now());
    }
    // One frame read; past the second's share nothing more is read until the next second.
    void frame() {
        if (framesPerSecond_ && ++frames_ >= framesPerSecond_) remaining_ = 0;
    }

private:
    friend class beast::rate_policy_access;

    void startSecond(Clock::time_point now) {
        secondStart_ = now;
        frames_ = 0;
        remaining_ = bytesPerSecond_;
    }

    std::size_t available_read_bytes() const noexcept { return remaining_; }
    std::size_t available_write_bytes() const noexcept { return unlimited; }
    void transfer_read_bytes(std::size_t n) noexcept {
        if (remaining_ != unlimited) remaining_ = n < remaining_ ? remaining_ - n : 0;
    }
    void transfer_write_bytes(std::size_t) noexcept {}
    // Beast's one-second slices; the first comes at once, so the second is also timed here (a
    // little short of a second, as a slice's end and the start recorded for it do not quite meet).
    void on_timer() {
        if (remaining_ == 0 && onSpent_) std::exchange(onSpent_, nullptr)();
        const auto now = Clock::now();
        if (framesPerSecond_ && now - secondStart_ >= std::chrono::milliseconds(900)) startSecond(now);
    }

    std::size_t remaining_ = unlimited;
    std::function<void()> onSpent_;
    std::size_t bytesPerSecond_ = unlimited;
    std::size_t framesPerSecond_ = 0;  // 0: not paced
    std::size_t frames_ = 0;
    Clock::time_point secondStart_{};
};

using Stream = beast::basic_stream<tcp, asio::any_io_executor, ReadBudget>;

// The end of a WebSocket's close, in place of Beast's, which reads until the tablet closes its side:
// one that never does would hold a failed connection open. Our side is shut; what the tablet
// still sends is not waited for. Found by argument-dependent lookup through ReadBudget.
template <class Handler>
void async_teardown(beast::role_type, Stream& stream, Handler&& handler) {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    asio::post(stream.get_executor(),
               beast::bind_front_handler(std::forward<Handler>(handler), boost::system::error_code{}));
}

// The opening answer of a real tablet is a status line and a handful of headers.
constexpr std::size_t openingBudget = 16 * 1024;

// Lives on its queue (an AsioQueue): every member is touched only there, after start().
// Pending operations hold the connection strongly, so it lives until they have completed.
class BeastConnection : public Connection, public std::enable_shared_from_this<BeastConnection> {
public:
    BeastConnection(std::string host, std::string port, BeastOptions options)
        : host_(std::move(host)), port_(std::move(port)), options_(options) {}

    void setStateHandler(StateHandler handler) override { handler_ = std::move(handler); }

    // Only stores pointers and queues the work, so no event is delivered from inside start(). The
    // queue is held by plain pointer: the connection does not keep it alive.
    void start(std::shared_ptr<dispatch::Queue> queue) override {
        auto asioQueue = std::dynamic_pointer_cast<dispatch::AsioQueue>(queue);
        queue_ = queue.get();
        if (!asioQueue) {
            queue->async([self = shared_from_this()] {
                // Closed rather than initial, so that later sends and reads are refused.
                self->phase_ = Phase::closed;
                self->deliver(State::failed, posixError(EINVAL, "The connection needs a network queue."));
            });
            return;
        }
        context_ = &asioQueue->context();
        queue->async([self = shared_from_this()] { self->open(); });
    }

    void send(std::vector<std::uint8_t> data, Opcode opcode, SendCompletion completion) override {
        queue_->assertCurrent();
        // Nothing is held for later: a message handed over before the opening would overtake
        // whatever the owner sends once it sees the connection ready.
        if (phase_ != Phase::open || broken_) {
            complete(std::move(completion), posixError(ENOTCONN, "The connection is not open."));
            return;
        }
        outgoing_.push_back(Outgoing{std::move(data), opcode, std::move(completion)});
        writeNext();
    }

    void receiveMessage(ReceiveCompletion completion) override {
        queue_->assertCurrent();
        if (phase_ != Phase::open || broken_ || reading_) {
            post([completion = std::move(completion)] {
                completion(std::nullopt, posixError(ENOTCONN, "The connection cannot be read."));
            });
            return;
        }
        reading_ = true;
        ws_->async_read(readBuffer_, [self = shared_from_this(), completion = std::move(completion)](
                                         const boost::system::error_code& code, std::size_t) {
            self->reading_ = false;
            if (code) {
                if (code == websocket::condition::protocol_violation) {
                    // Beast has sent the close with the code the violation calls for (1002, or 1007
                    // for text that is not UTF-8); the socket stays until cancel, so that it arrives.
                    self->breakConnection(false);
                    completion(std::nullopt, Error(protocolViolation, code.value(), code.message()));
                    return;
                }
                self->breakConnection();
                completion(std::nullopt, toError(code));
                // A connection given up here fails after its read, so that is what the owner sees last.
                self->deliverFailure();
                return;
            }
            self->heard();
            self->ws_->next_layer().rate_policy().frame();
            Message message{self->ws_->got_binary() ? Opcode::binary : Opcode::text, {}};
            auto bytes = self->readBuffer_.data();
            const auto* begin = static_cast<const std::uint8_t*>(bytes.data());
            message.data.assign(begin, begin + bytes.size());
            self->readBuffer_.consume(self->readBuffer_.size());
            completion(std::move(message), std::nullopt);
        });
    }

    void cancel() override {
        if (queue_) queue_->assertCurrent();
        // A second cancel() does nothing, and neither does one before the connection has a context
        // to post on.
        if (phase_ == Phase::cancelled || !context_) return;
        // Noted before the phase changes, since the choice between a polite close and a plain one
        // depends on it.
        const bool wasOpen = phase_ == Phase::open && !broken_;
        phase_ = Phase::cancelled;
        if (timer_) timer_->cancel();
        if (keepAlive_) keepAlive_->cancel();
        if (resolver_) resolver_->cancel();
        failQueued(posixError(ECANCELED, "The connection was cancelled."));
        // With a write still running the socket is closed at once instead; that write then ends
        // with an error and reports it through its own handler.
        if (wasOpen && !writing_) {
            // The peer hears a proper close; the close operation has its own time limit.
            writing_ = true;
            ws_->async_close(websocket::close_code::normal,
                             [self = shared_from_this()](const boost::system::error_code&) {
                                 self->writing_ = false;
                                 self->closeSocket();
                             });
        } else {
            closeSocket();
        }
        // Posted behind the completions that failQueued() has just posted. The handler is dropped
        // after its last event, which frees whatever it captured, even a reference back to this
        // connection.
        post([self = shared_from_this()] {
            self->deliver(State::cancelled, std::nullopt);
            self->handler_ = nullptr;
        });
    }

private:
    enum class Phase { initial, opening, open, closed, cancelled };

    struct Outgoing {
        std::vector<std::uint8_t> data;
        Opcode opcode;
        SendCompletion completion;
        bool ping = false;
    };

    // asio::post does not run the work inline, so an owner is not called back from within its own
    // send(), receiveMessage() or cancel().
    void post(std::function<void()> work) { asio::post(*context_, std::move(work)); }

    void complete(SendCompletion completion, OptionalError error) {
        if (!completion) return;
        post([completion = std::move(completion), error = std::move(error)] { completion(error); });
    }

    void deliver(State state, const OptionalError& error) {
        if (handler_) handler_(state, error);
    }

    void open() {
        // A cancel() that ran before this queued call has already moved the phase on, and then
        // nothing is opened.
        if (phase_ != Phase::initial) return;
        phase_ = Phase::opening;
        resolver_.emplace(*context_);
        ws_.emplace(*context_);
        // One limit for resolving, connecting and the handshake together, not for each of them.
        timer_.emplace(*context_, options_.openTimeout);
        timer_->async_wait([self = shared_from_this()](const boost::system::error_code& code) {
            // Cancelling a timer does not recall a handler that is already queued, and that one
            // arrives without an error code; the phase check catches it.
            if (code || self->phase_ != Phase::opening) return;
            self->abandonOpening(State::waiting, posixError(ETIMEDOUT, "The connection timed out."));
        });
        deliver(State::preparing, std::nullopt);
        resolver_->async_resolve(host_, port_, [self = shared_from_this()](const boost::system::error_code& code,
                                                                           tcp::resolver::results_type results) {
            if (self->phase_ != Phase::opening) return;
            if (code) return self->abandonOpening(State::waiting, toError(code));
            self->connect(results);
        });
    }

    void connect(const tcp::resolver::results_type& results) {
        beast::get_lowest_layer(*ws_).async_connect(
            results, [self = shared_from_this()](const boost::system::error_code& code, const tcp::endpoint&) {
                if (self->phase_ != Phase::opening) return;
                if (code) return self->abandonOpening(State::waiting, toError(code));
                self->handshake();
            });
    }

    void handshake() {
        auto& socket = beast::get_lowest_layer(*ws_).socket();
        // The kernel takes a message only when it can go out soon, so nothing waits behind
        // the owner's own window of messages in flight.
        if (int unsent = options_.unsentLimit; unsent > 0) {
            ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
        }
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);

        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = options_.openTimeout;
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws_->set_option(timeouts);
        ws_->read_message_max(options_.maxMessage);
        readBuffer_.max_size(options_.maxMessage);
        ws_->control_callback([this](websocket::frame_type type, beast::string_view) {
            heard();
            if (type == websocket::frame_type::pong) awaitingPong_ = false;
            if (type != websocket::frame_type::close) ws_->next_layer().rate_policy().frame();
        });
        ws_->set_option(websocket::stream_base::decorator(
            [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
        ws_->auto_fragment(false);
        // A client masks what it sends through this buffer, one write of it at a time: at the 4 KB
        // default a picture of a few hundred KB took a hundred writes and wake-ups.
        ws_->write_buffer_bytes(256 * 1024);
        ws_->next_layer().rate_policy().limit(openingBudget, [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            self->post([self] {
                if (self->phase_ != Phase::opening) return;
                self->abandonOpening(State::failed, posixError(EMSGSIZE, "The tablet's answer to the opening is too long."));
            });
        });
        const auto hostField = (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) + ":" + port_;
        ws_->async_handshake(hostField, "/", [self = shared_from_this()](const boost::system::error_code& code) {
            if (self->phase_ != Phase::opening) return;
            if (code) return self->abandonOpening(State::failed, toError(code));
            self->timer_->cancel();
            self->ws_->next_layer().rate_policy().pace(self->options_.readBytesPerSecond,
                                                       self->options_.readFramesPerSecond);
            self->phase_ = Phase::open;
            self->heard();
            self->keepAlive_.emplace(*self->context_);
            self->watch();
            self->deliver(State::ready, std::nullopt);
            self->writeNext();
        });
    }

    // Ends an opening with exactly one event. The phase changes first, so the handlers of the
    // operations aborted here find it closed and return. Failures to resolve or connect and
    // timeouts are reported as waiting, a bad handshake as failed. Nothing here tries again, since
    // open() only leaves the initial phase.
    void abandonOpening(State state, const Error& error) {
        phase_ = Phase::closed;
        timer_->cancel();
        resolver_->cancel();
        closeSocket();
        deliver(state, error);
    }

    void writeNext() {
        if (writing_ || outgoing_.empty() || phase_ != Phase::open || broken_) return;
        writing_ = true;
        auto written = [self = shared_from_this()](const boost::system::error_code& code, std::size_t = 0) {
            self->writing_ = false;
            auto done = std::move(self->outgoing_.front());
            self->outgoing_.pop_front();
            if (code) self->breakConnection();
            if (done.completion) done.completion(code ? OptionalError(toError(code)) : std::nullopt);
            self->writeNext();
        };
        auto& next = outgoing_.front();
        if (next.ping) {
            ws_->async_ping({}, [self = shared_from_this(), written](const boost::system::error_code& code) {
                // The pong is due from when the ping has left, not from when it was queued
                // behind a picture.
                self->pingSent_ = Clock::now();
                written(code);
            });
            return;
        }
        ws_->binary(next.opcode == Opcode::binary);
        ws_->async_write(asio::buffer(next.data), written);
    }

    // Anything from the tablet: a message, a ping, a pong, a close.
    void heard() {
        lastHeard_ = Clock::now();
        lastProgress_ = lastHeard_;
    }

    // Keep-alive: asks a silent tablet for a pong, and gives up on one that has neither said
    // anything nor taken any of our bytes for the idle time limit, or that leaves a ping
    // unanswered for the pong time limit (the kernel acknowledges a frozen tablet's bytes).
    void watch() {
        const auto tick = std::max(std::chrono::milliseconds(20), std::min(options_.pingAfter, options_.idleTimeout) / 3);
        keepAlive_->expires_after(tick);
        keepAlive_->async_wait([self = shared_from_this()](const boost::system::error_code& code) {
            if (code || self->phase_ != Phase::open || self->broken_) return;
            const auto now = Clock::now();
            const auto fd = beast::get_lowest_layer(*self->ws_).socket().native_handle();
            if (auto acked = tcpBytesAcked(fd); acked && *acked != self->acked_) {
                self->acked_ = *acked;
                self->lastProgress_ = now;
            }
            const bool pongOverdue =
                self->awaitingPong_ && self->pingSent_ && now - *self->pingSent_ >= self->options_.pongTimeout;
            if (now - self->lastProgress_ >= self->options_.idleTimeout || pongOverdue) {
                self->failure_ = posixError(ETIMEDOUT, "The tablet stopped answering.");
                self->breakConnection();
                if (!self->reading_) self->deliverFailure();
                return;
            }
            if (!self->awaitingPong_ && now - std::max(self->lastHeard_, self->lastPing_) >= self->options_.pingAfter) {
                self->lastPing_ = now;
                self->awaitingPong_ = true;
                self->pingSent_.reset();
                self->outgoing_.push_back(Outgoing{{}, Opcode::binary, {}, true});
                self->writeNext();
            }
            self->watch();
        });
    }

    // The failure this side decided on, once.
    void deliverFailure() {
        // After cancel() the phase is no longer open, so a recorded failure is not reported any
        // more.
        if (!failure_ || phase_ != Phase::open) return;
        auto failure = std::move(*failure_);
        failure_.reset();
        deliver(State::failed, failure);
    }

    // An open connection that can no longer carry data: everything pending ends with an error.
    void breakConnection(bool close = true) {
        if (broken_) return;
        broken_ = true;
        failQueued(posixError(ENOTCONN, "The connection broke."));
        if (close) closeSocket();
    }

    // Every message not yet handed to Beast.
    void failQueued(const Error& error) {
        // While a write is running, the front entry belongs to Beast and its handler will complete
        // it. With three entries queued, the last two fail here and the first stays.
        const std::size_t keep = writing_ ? 1 : 0;
        while (outgoing_.size() > keep) {
            complete(std::move(outgoing_.back().completion), error);
            outgoing_.pop_back();
        }
    }

    void closeSocket() {
        if (!ws_) return;
        boost::system::error_code ignored;
        auto& stream = beast::get_lowest_layer(*ws_);
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        // Closes the socket and ends a read waiting for the next second of its pace.
        stream.close();
    }

    std::string host_;
    std::string port_;
    BeastOptions options_;
    StateHandler handler_;
    dispatch::Queue* queue_ = nullptr;  // the queue whose io_context runs everything below
    asio::io_context* context_ = nullptr;
    std::optional<tcp::resolver> resolver_;
    std::optional<websocket::stream<Stream>> ws_;
    std::optional<asio::steady_timer> timer_;
    std::optional<asio::steady_timer> keepAlive_;
    Clock::time_point lastHeard_{};
    Clock::time_point lastProgress_{};
    Clock::time_point lastPing_{};
    std::optional<Clock::time_point> pingSent_;  // when the last ping left; none while queued
    bool awaitingPong_ = false;
    std::uint64_t acked_ = 0;
    // Set only when watch() gives up; read and write errors reach the owner through their
    // completions.
    OptionalError failure_;
    beast::flat_buffer readBuffer_;
    std::deque<Outgoing> outgoing_;
    Phase phase_ = Phase::initial;
    // True during a write, a ping or the close in cancel(), not for messages alone.
    bool writing_ = false;
    bool reading_ = false;
    bool broken_ = false;
};

class BeastConnectionFactory : public ConnectionFactory {
public:
    explicit BeastConnectionFactory(BeastOptions options) : options_(options) {}

    std::shared_ptr<Connection> makeConnection(const std::string& url) override {
        constexpr std::string_view scheme = "ws://";
        if (url.rfind(scheme, 0) != 0) return nullptr;
        auto rest = url.substr(scheme.size());
        // The last colon separates the port, so an IPv6 literal works with or without brackets.
        const auto colon = rest.rfind(':');
        if (colon == std::string::npos) return nullptr;
        auto host = rest.substr(0, colon);
        auto port = rest.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        // Five digits at most also keeps std::stoi below in range: the largest value it can see is
        // 99999.
        if (host.empty() || port.empty() || port.size() > 5) return nullptr;
        for (char c : port) {
            if (c < '0' || c > '9') return nullptr;
        }
        if (std::stoi(port) > 65535) return nullptr;
        return std::make_shared<BeastConnection>(std::move(host), std::move(port), options_);
    }

private:
    BeastOptions options_;
};

}  // namespace

std::shared_ptr<ConnectionFactory> makeBeastConnectionFactory(BeastOptions options) {
    return std::make_shared<BeastConnectionFactory>(options);
}

}  // namespace platform::net
