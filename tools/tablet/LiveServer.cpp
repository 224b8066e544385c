/*
 * Runs the WebSocket side of a page after the HTTP session has handed over its socket. Two chains
 * of handlers run side by side once the handshake is done: read() applies what the page draws, and
 * changed() sends what the page lacks. The sent versions are compared with the tablet's to choose
 * the next message, so nothing is queued.
 */
#include "Live.h"
#include "Servers.h"

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <memory>

namespace tablet {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A tablet that vanished from the network is noticed this soon: pings go out after half of it.
constexpr std::chrono::seconds liveIdleLimit{20};

// One page's live socket: it sends the page what changed, at most one message in flight, so a page
// that is behind gets the newest picture and ink next and never a queue of old ones; it applies
// what the page draws. Lives on the io_context's one thread; its handlers hold it.
class LiveSession : public Tablet::Watcher, public std::enable_shared_from_this<LiveSession> {
public:
    LiveSession(tcp::socket socket, AcceptLoop::SlotPtr slot, http::LiveRequest request, Tablet& tablet)
        : ws_(std::move(socket)), slot_(std::move(slot)), request_(request), tablet_(tablet) {}

    void start(http::Request opening) {
        // The slot still carries the HTTP session's state. The evict closure belonged to that
        // session, which no longer owns the socket, so it is emptied.
        slot_->setWaiting(false);
        slot_->evict = {};
        websocket::stream_base::timeout timeout{};
        timeout.handshake_timeout = std::chrono::seconds(5);
        timeout.idle_timeout = liveIdleLimit;
        timeout.keep_alive_pings = true;
        ws_.set_option(timeout);
        ws_.read_message_max(live::maxMessageBytes);
        ws_.async_accept(opening, [self = shared_from_this()](const boost::system::error_code& code) {
            if (code) return;
            // Set before changed() is called below, which does nothing on a socket that is not
            // open. With sentInk_ still 0, that first call sends the whole ink.
            self->open_ = true;
            self->tablet_.watch(self);
            self->tablet_.event("live pictures=" + std::string(self->request_.pictures ? "yes" : "no"));
            self->read();
            self->changed();
        });
    }

    // Sends at most one message: ink first, then the state, then the picture. When its write is
    // done it is called again, until nothing is left to send. If the ink goes from 5 to 8 during a
    // write, the next message covers 6, 7 and 8 at once.
    void changed() override {
        if (!open_ || writing_) return;
        const auto inkVersion = tablet_.ink.version();
        if (inkVersion != sentInk_) {
            auto text = std::make_shared<std::string>(live::inkMessage(tablet_.ink, sentInk_));
            // Noted when the message is built, so edits made during the write still count as
            // unsent.
            sentInk_ = inkVersion;
            ws_.text(true);
            return write(asio::buffer(*text), text);
        }
        if (!request_.pictures || tablet_.pictureVersion == sentPicture_) return;
        // The state goes ahead of its picture: this call sends the text, and the one after the
        // write finds sentState_ equal and goes on to the picture.
        if (sentState_ != tablet_.pictureVersion) {
            sentState_ = tablet_.pictureVersion;
            auto text = std::make_shared<std::string>(live::stateMessage(tablet_));
            ws_.text(true);
            return write(asio::buffer(*text), text);
        }
        // Marked even when there is no picture, so the same version is not tried again. The copied
        // pointer keeps these bytes while a newer picture takes their place in the tablet.
        sentPicture_ = tablet_.pictureVersion;
        auto picture = tablet_.latestPicture;
        if (!picture) return;
        ws_.binary(true);
        write(asio::buffer(*picture), picture);
    }

private:
    // `keep` holds the bytes until the write is done.
    void write(asio::const_buffer bytes, std::shared_ptr<const void> keep) {
        writing_ = true;
        ws_.async_write(bytes, [self = shared_from_this(), keep](const boost::system::error_code& code, std::size_t) {
            // Must be cleared before changed(), which would otherwise return at once and stop the
            // sending.
            self->writing_ = false;
            if (code) return self->end();
            self->changed();
        });
    }

    void read() {
        ws_.async_read(buffer_, [self = shared_from_this()](const boost::system::error_code& code, std::size_t) {
            if (code) return self->end();
            if (self->ws_.got_text()) {
                // Compared by version, so the watchers are called just when the ink really
                // changed. sentInk_ is left alone, so the page that drew the stroke gets it back
                // too.
                const auto before = self->tablet_.ink.version();
                if (!live::apply(self->tablet_.ink, beast::buffers_to_string(self->buffer_.data()))) {
                    self->tablet_.event("live-refused bytes=" + std::to_string(self->buffer_.size()));
                }
                if (self->tablet_.ink.version() != before) self->tablet_.changed();
            }
            // async_read appends to the buffer; without this the next message would be joined to
            // the old one. Binary messages are dropped here unread.
            self->buffer_.consume(self->buffer_.size());
            self->read();
        });
    }

    // The read and the write can both fail and call this; open_ lets the first through. Closing
    // the socket makes the other pending operation fail, so its handler lets go of the session as
    // well.
    void end() {
        if (!open_) return;
        open_ = false;
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    websocket::stream<beast::tcp_stream> ws_;
    AcceptLoop::SlotPtr slot_;
    const http::LiveRequest request_;
    Tablet& tablet_;
    beast::flat_buffer buffer_;
    std::uint64_t sentInk_ = 0;
    std::uint64_t sentPicture_ = 0;
    std::uint64_t sentState_ = 0;
    bool open_ = false;
    bool writing_ = false;
};

}  // namespace

void serveLive(tcp::socket socket, AcceptLoop::SlotPtr slot, http::Request opening, http::LiveRequest request,
               Tablet& tablet) {
    std::make_shared<LiveSession>(std::move(socket), std::move(slot), request, tablet)->start(std::move(opening));
}

}  // namespace tablet
