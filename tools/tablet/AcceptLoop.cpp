/*
 * Keeps one accept pending at a time and gives every admitted socket a numbered entry and a slot,
 * both handed on through the handler. Entries and the per-address counts change together, in take
 * and release. A slot refers to the loop only weakly, so its destruction gives the place back
 * while the loop exists and does nothing afterwards. The loop stays alive through the handler of
 * its pending accept or timer.
 */
#include "AcceptLoop.h"

#include <cerrno>
#include <chrono>
#include <utility>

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

AcceptLoop::Slot::~Slot() {
    if (auto loop = loop_.lock()) loop->release(serial_);
}

void AcceptLoop::Slot::setWaiting(bool waiting) {
    auto loop = loop_.lock();
    if (!loop) return;
    auto found = loop->entries_.find(serial_);
    if (found != loop->entries_.end()) found->second.waiting = waiting;
}

void AcceptLoop::start(std::shared_ptr<tcp::acceptor> acceptor, Limits limits, Handler handler, Refused refused,
                       Evicted evicted) {
    std::make_shared<AcceptLoop>(std::move(acceptor), limits, std::move(handler), std::move(refused),
                                 std::move(evicted))
        ->next();
}

AcceptLoop::AcceptLoop(std::shared_ptr<tcp::acceptor> acceptor, Limits limits, Handler handler, Refused refused,
                       Evicted evicted)
    : acceptor_(std::move(acceptor)),
      limits_(limits),
      handler_(std::move(handler)),
      refused_(std::move(refused)),
      evicted_(std::move(evicted)),
      backoff_(acceptor_->get_executor()) {}

void AcceptLoop::next() {
    acceptor_->async_accept([self = shared_from_this()](const boost::system::error_code& code, tcp::socket socket) {
        // Closing the acceptor aborts the pending accept; returning without another next() lets go
        // of the loop.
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
    // A peer that has already disconnected may have no remote address; its socket closes on return
    // and takes no place.
    if (error) return;
    const auto count = peers_.find(peer);
    const bool peerFull = count != peers_.end() && count->second >= limits_.perPeer;
    const bool full = peerFull || entries_.size() >= limits_.total;
    // A peer at its own limit can only replace one of its own connections, since evicting another
    // address would leave its count too high.
    if (full && !makeRoom(peerFull ? &peer : nullptr)) {
        socket.close(error);
        if (refused_) refused_(peer);
        return;
    }
    const auto serial = nextSerial_++;
    auto slot = std::make_shared<Slot>(weak_from_this(), serial);
    // The raw pointer cannot outlive the slot, because ~Slot removes this entry. Registering
    // before the handler runs means a handler that drops the slot at once still gives the place
    // back.
    entries_[serial] = Entry{peer, true, slot.get()};
    ++peers_[peer];
    handler_(std::move(socket), std::move(slot));
}

bool AcceptLoop::makeRoom(const asio::ip::address* peer) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.waiting && (!peer || it->second.peer == *peer)) {
            oldest = it;
            break;
        }
    }
    if (oldest == entries_.end()) return false;
    // The slot lets go of the loop first, so that its session ending later gives nothing back twice.
    auto* slot = oldest->second.slot;
    // Copied because release erases the entry that holds it.
    const auto address = oldest->second.peer;
    slot->loop_.reset();
    release(oldest->first);
    // The callback is moved out before it runs, so it may destroy the slot, which is not touched
    // again.
    if (slot->evict) std::exchange(slot->evict, nullptr)();
    if (evicted_) evicted_(address);
    return true;
}

void AcceptLoop::release(std::uint64_t serial) {
    auto entry = entries_.find(serial);
    if (entry == entries_.end()) return;
    auto count = peers_.find(entry->second.peer);
    if (count != peers_.end() && --count->second == 0) peers_.erase(count);
    entries_.erase(entry);
}

}  // namespace tablet
