#include "AcceptLoop.h"

#include <cerrno>
#include <chrono>

namespace tablet {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Long enough that a process out of descriptors does not spin, short enough to pick up again
// soon after one is freed.
constexpr std::chrono::milliseconds outOfDescriptorsPause{100};

bool outOfDescriptors(const boost::system::error_code& code) {
    return code.category() == boost::system::system_category() && (code.value() == EMFILE || code.value() == ENFILE);
}

}  // namespace

void AcceptLoop::start(std::shared_ptr<tcp::acceptor> acceptor, std::size_t perPeer, Handler handler, Refused refused) {
    std::make_shared<AcceptLoop>(std::move(acceptor), perPeer, std::move(handler), std::move(refused))->next();
}

AcceptLoop::AcceptLoop(std::shared_ptr<tcp::acceptor> acceptor, std::size_t perPeer, Handler handler, Refused refused)
    : acceptor_(std::move(acceptor)), perPeer_(perPeer), handler_(std::move(handler)), refused_(std::move(refused)),
      backoff_(acceptor_->get_executor()) {}

void AcceptLoop::next() {
    acceptor_->async_accept([self = shared_from_this()](const boost::system::error_code& code, tcp::socket socket) {
        if (code == asio::error::operation_aborted) return;
        if (outOfDescriptors(code)) {
            self->backoff_.expires_after(outOfDescriptorsPause);
            self->backoff_.async_wait([self](const boost::system::error_code& waited) {
                if (!waited) self->next();
            });
            return;
        }
        if (!code) self->take(std::move(socket));
        self->next();
    });
}

void AcceptLoop::take(tcp::socket socket) {
    boost::system::error_code error;
    const auto peer = socket.remote_endpoint(error).address();
    if (error) return;
    auto& count = peers_[peer];
    if (count >= perPeer_) {
        socket.close(error);
        if (refused_) refused_(peer);
        return;
    }
    ++count;
    // The slot gives the count back when the session lets go of it; the loop may be gone by then.
    Slot slot(nullptr, [weak = weak_from_this(), peer](void*) {
        auto self = weak.lock();
        if (!self) return;
        auto found = self->peers_.find(peer);
        if (found != self->peers_.end() && --found->second == 0) self->peers_.erase(found);
    });
    handler_(std::move(socket), std::move(slot));
}

}  // namespace tablet
