#include "Fingerprint.h"
#include "Servers.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <turbojpeg.h>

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

constexpr int maxPictureWidth = 1280;
constexpr std::size_t pacedChunk = 4096;

// CLOCK_MONOTONIC, the host clock the app stamps its pictures with.
std::int64_t monotonicNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Decompressor {
    void operator()(void* handle) const { tjDestroy(handle); }
};

// One picture connection. Its handlers hold it; it ends when the last of them has run.
class PictureSession : public std::enable_shared_from_this<PictureSession> {
public:
    PictureSession(tcp::socket socket, Tablet& tablet, int id)
        : ws_(std::move(socket)), tablet_(tablet), id_(id), pace_(ws_.get_executor()),
          chatter_(ws_.get_executor()), jpeg_(tjInitDecompress()) {}

    ~PictureSession() {
        if (!open_) return;
        --tablet_.connections;
        tablet_.event("closed id=" + std::to_string(id_) + " reason=" + endReason_);
    }

    void run() {
        const auto& options = tablet_.options;
        tablet_.event("connection id=" + std::to_string(id_));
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
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) tablet_.event("pong id=" + std::to_string(id_));
        });
        ws_.async_accept([self = shared_from_this()](const boost::system::error_code& code) {
            if (code) {
                self->tablet_.event("handshake-failed id=" + std::to_string(self->id_) + " reason=" + code.message());
                return;
            }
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
                                const auto cost = std::chrono::nanoseconds(static_cast<std::int64_t>(
                                    static_cast<double>(bytes) * 1e9 / *self->tablet_.options.readRate));
                                self->nextRead_ = std::max(self->nextRead_, Clock::now()) + cost;
                                if (self->ws_.is_message_done()) self->message();
                                self->read();
                            });
    }

    void end(const boost::system::error_code& code) {
        endReason_ = code == websocket::error::closed ? "closed-by-client" : code.message();
        chatter_.cancel();
        pace_.cancel();
    }

    void message() {
        const bool binary = ws_.got_binary();
        auto data = buffer_.data();
        const auto* begin = static_cast<const std::uint8_t*>(data.data());
        std::vector<std::uint8_t> bytes(begin, begin + data.size());
        buffer_.consume(buffer_.size());
        if (closing_) return;
        if (!greeted_) return hello(binary, bytes);
        if (binary) return picture(std::move(bytes));
        text(bytes);
    }

    void hello(bool binary, const std::vector<std::uint8_t>& bytes) {
        if (binary) return reject("binary-before-hello");
        auto object = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
        auto field = [&](const char* key) -> std::string {
            if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return {};
            return object[key].get<std::string>();
        };
        if (field("type") != "hello") return reject("no-hello");
        if (field("role") != "picture") return reject("wrong-role");
        if (field("key") != tablet_.key) return reject("wrong-key");
        greeted_ = true;
        tablet_.name = field("name");
        tablet_.event("hello id=" + std::to_string(id_) + " key=" + field("key") + " name=" + tablet_.name);
    }

    void picture(std::vector<std::uint8_t> bytes) {
        ++received_;
        int width = 0, height = 0, subsampling = 0, colorspace = 0;
        std::string problem;
        if (!jpeg_ || tjDecompressHeader3(jpeg_.get(), bytes.data(), static_cast<unsigned long>(bytes.size()), &width,
                                          &height, &subsampling, &colorspace) != 0) {
            problem = "not-jpeg";
        } else if (width > maxPictureWidth) {
            problem = "too-wide";
        } else if (bytes.size() < 4 || bytes[bytes.size() - 2] != 0xFF || bytes.back() != 0xD9) {
            problem = "truncated";
        }
        const auto common = " id=" + std::to_string(id_) + " n=" + std::to_string(received_) +
                            " bytes=" + std::to_string(bytes.size());
        if (!problem.empty()) {
            tablet_.event("invalid-picture" + common + " reason=" + problem);
        } else {
            // Saved before it is announced, so whoever reads the event finds the file.
            const auto line = "picture" + common + " width=" + std::to_string(width) + " height=" +
                              std::to_string(height) + " fnv=" + fingerprint(bytes) +
                              " t=" + std::to_string(monotonicNanoseconds());
            tablet_.takePicture(std::move(bytes));
            tablet_.event(line);
        }
        if (tablet_.options.closeAfter && received_ >= *tablet_.options.closeAfter) {
            tablet_.event("closing id=" + std::to_string(id_) + " reason=close-after");
            close(websocket::close_code::normal);
        }
    }

    void text(const std::vector<std::uint8_t>& bytes) {
        auto object = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
        if (object.is_object() && object.value("type", nlohmann::json()).is_string() &&
            object["type"] == "source" && object.contains("name") && object["name"].is_string()) {
            tablet_.name = object["name"].get<std::string>();
            tablet_.event("source id=" + std::to_string(id_) + " name=" + tablet_.name);
            return;
        }
        tablet_.event("text id=" + std::to_string(id_) + " bytes=" + std::to_string(bytes.size()));
    }

    void reject(const std::string& reason) {
        tablet_.event("rejected id=" + std::to_string(id_) + " reason=" + reason);
        close(websocket::close_code::policy_error);
    }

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
        if (writing_ || outbox_.empty()) return;
        writing_ = true;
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

    websocket::stream<beast::tcp_stream> ws_;
    Tablet& tablet_;
    const int id_;
    asio::steady_timer pace_;
    asio::steady_timer chatter_;
    std::unique_ptr<void, Decompressor> jpeg_;
    beast::flat_buffer buffer_;
    std::array<char, 4096> holdBuffer_{};
    std::deque<Write> outbox_;
    Clock::time_point nextRead_{};
    std::string endReason_ = "unknown";
    int received_ = 0;
    bool open_ = false;
    bool greeted_ = false;
    bool closing_ = false;
    bool writing_ = false;
};

void acceptNext(std::shared_ptr<tcp::acceptor> acceptor, Tablet& tablet, int id) {
    acceptor->async_accept([acceptor, &tablet, id](const boost::system::error_code& code, tcp::socket socket) {
        if (code == asio::error::operation_aborted) return;
        if (!code) std::make_shared<PictureSession>(std::move(socket), tablet, id)->run();
        acceptNext(acceptor, tablet, id + 1);
    });
}

}  // namespace

void acceptPictures(std::shared_ptr<tcp::acceptor> acceptor, Tablet& tablet) { acceptNext(std::move(acceptor), tablet, 1); }

}  // namespace tablet
