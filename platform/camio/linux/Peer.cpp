/*
 * Exchanges packets with one process over a non-blocking socket, passing each one read to a
 * handler and queueing those the socket cannot take yet. Any failure, refused packet or overlong
 * backlog closes the connection and reports it once. Shared memory is sent as a descriptor the
 * first time and by id afterwards.
 */
#include "platform/camio/linux/Peer.h"

#include <boost/asio/post.hpp>

namespace platform::camio::wire {

namespace {
// Packets a peer may leave unread before it counts as gone.
constexpr std::size_t maxBacklog = 256;
}  // namespace

void Peer::start(PacketHandler onPacket, BrokenHandler onBroken) {
    onPacket_ = std::move(onPacket);
    onBroken_ = std::move(onBroken);
    waitToRead();
}

// fd_ becomes -1 before the socket closes, since the system may give the same number to another
// file. Dropping the handlers also lets go of what they hold.
void Peer::close() {
    if (closed_) return;
    closed_ = true;
    fd_.store(-1);
    boost::system::error_code ignored;
    socket_.close(ignored);
    outgoing_.clear();
    received_.clear();
    sent_.clear();
    onPacket_ = nullptr;
    onBroken_ = nullptr;
}

// The handler is copied because close clears it, and called last, so it sees a closed peer. A
// second call finds none and reports nothing.
void Peer::broken() {
    auto handler = onBroken_;
    close();
    if (handler) handler();
}

void Peer::waitToRead() {
    auto self = shared_from_this();
    socket_.async_wait(boost::asio::posix::stream_descriptor::wait_read, [self](const boost::system::error_code& error) {
        if (self->closed_) return;
        if (error) return self->broken();
        self->readAll();
    });
}

void Peer::readAll() {
    // With 100 packets waiting, 64 are handled, other tasks get a turn, then the remaining 36
    // follow.
    for (int i = 0; i < 64; ++i) {
        if (closed_) return;
        Packet packet;
        switch (receive(socket_.native_handle(), packet)) {
        case ReceiveResult::packet: {
            // Copied so that a handler that closes the peer does not destroy itself while running.
            auto handler = onPacket_;
            if (!handler || !handler(packet)) return broken();
            continue;
        }
        case ReceiveResult::wouldBlock: return waitToRead();
        case ReceiveResult::closed:
        case ReceiveResult::malformed: return broken();
        }
    }
    // A busy peer does not keep the queue to itself.
    auto self = shared_from_this();
    boost::asio::post(socket_.get_executor(), [self] { self->readAll(); });
}

void Peer::send(Packet packet) {
    if (closed_) return;
    // May run the broken handler before returning, so callers must have their own state in order
    // first.
    if (outgoing_.size() >= maxBacklog) return broken();
    outgoing_.push_back(std::move(packet));
    flush();
}

void Peer::flush() {
    while (!outgoing_.empty() && !closed_ && !waitingToWrite_) {
        // Zero means the socket is full: the packet stays at the front and is tried again once
        // writable. waitingToWrite_ keeps later sends from starting a second wait.
        const int result = wire::send(socket_.native_handle(), outgoing_.front());
        if (result < 0) return broken();
        if (result == 0) {
            waitingToWrite_ = true;
            auto self = shared_from_this();
            socket_.async_wait(boost::asio::posix::stream_descriptor::wait_write,
                               [self](const boost::system::error_code& error) {
                                   self->waitingToWrite_ = false;
                                   if (self->closed_) return;
                                   if (error) return self->broken();
                                   self->flush();
                               });
            return;
        }
        outgoing_.pop_front();
    }
}

// A descriptor must introduce a new id, and a packet without one must name a known id; anything
// else gives null.
std::shared_ptr<media::SharedMemory> Peer::memoryFor(std::uint64_t id, Packet& packet) {
    if (!packet.fd.valid()) {
        auto known = received_.find(id);
        return known == received_.end() ? nullptr : known->second;
    }
    if (received_.count(id) || received_.size() >= maxSurfaces) return nullptr;
    auto memory = media::SharedMemory::adopt(std::move(packet.fd));
    if (memory) received_[id] = memory;
    return memory;
}

bool Peer::attachIfNew(Packet& packet, const std::shared_ptr<media::SharedMemory>& memory) {
    if (sent_.count(memory->id())) return true;
    auto fd = memory->openReadOnly();
    if (!fd.valid()) return false;
    packet.fd = std::move(fd);
    sent_[memory->id()] = memory;
    return true;
}

void Peer::releaseForgotten() {
    for (auto i = sent_.begin(); i != sent_.end();) {
        if (i->second.expired()) {
            send(Release{i->first}.encode());
            i = sent_.erase(i);
        } else {
            ++i;
        }
    }
}

}  // namespace platform::camio::wire
