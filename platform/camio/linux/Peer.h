#pragma once

#include "platform/camio/linux/Wire.h"
#include "platform/media/SharedMemory.h"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>

namespace platform::camio::wire {

// One end of a connection, on an I/O queue: packets read in batches, packets sent in order
// without blocking, and the memories each side has passed to the other.
class Peer : public std::enable_shared_from_this<Peer> {
public:
    // False: the other side broke the protocol, and the connection ends.
    using PacketHandler = std::function<bool(Packet&)>;
    // The connection ended (closed by the other side, broken, or not reading); called once.
    using BrokenHandler = std::function<void()>;

    Peer(boost::asio::io_context& context, UniqueFd fd) : fd_(fd.get()), socket_(context, fd.release()) {}

    void start(PacketHandler onPacket, BrokenHandler onBroken);
    // start() for an owner that handles what arrives on `subject`'s connection. Both are held
    // weakly: once either is gone, a packet ends the connection and its end goes unheard.
    template <typename Owner, typename Subject>
    void startFor(std::weak_ptr<Owner> owner, std::weak_ptr<Subject> subject,
                  bool (Owner::*onPacket)(const std::shared_ptr<Subject>&, Packet&),
                  void (Owner::*onBroken)(const std::shared_ptr<Subject>&)) {
        start(
            [owner, subject, onPacket](Packet& packet) {
                auto o = owner.lock();
                auto s = subject.lock();
                return o && s && (o.get()->*onPacket)(s, packet);
            },
            [owner, subject, onBroken] {
                auto o = owner.lock();
                if (auto s = subject.lock(); o && s) (o.get()->*onBroken)(s);
            });
    }
    void send(Packet packet);
    std::size_t backlog() const { return outgoing_.size(); }
    // Any thread: -1 once closed. Another thread may see the number a moment after the close; a
    // poll of it then finds nothing or an unrelated descriptor, never this connection's state.
    int fd() const { return fd_.load(); }
    // Ends the connection without calling the broken handler.
    void close();

    // The memory a received packet names: adopted from the attached descriptor when it is new,
    // else one the other side passed before. None when that is not so (a protocol violation).
    std::shared_ptr<media::SharedMemory> memoryFor(std::uint64_t id, Packet& packet);
    // A release packet: the memory of theirs it names is let go. False when malformed.
    bool receiveRelease(const Packet& packet) {
        const auto release = Release::decode(packet);
        if (release) received_.erase(release->surface);
        return release.has_value();
    }
    // Attaches a read-only descriptor when the other side does not know `memory` yet.
    bool attachIfNew(Packet& packet, const std::shared_ptr<media::SharedMemory>& memory);
    // Tells the other side of every memory of ours that is gone.
    void releaseForgotten();

private:
    void waitToRead();
    void readAll();
    void flush();
    void broken();

    std::atomic<int> fd_;  // the socket's, read without the I/O queue
    boost::asio::posix::stream_descriptor socket_;
    PacketHandler onPacket_;
    BrokenHandler onBroken_;
    bool closed_ = false;
    bool waitingToWrite_ = false;
    std::deque<Packet> outgoing_;
    std::map<std::uint64_t, std::shared_ptr<media::SharedMemory>> received_;  // theirs, by their id
    std::map<std::uint64_t, std::weak_ptr<media::SharedMemory>> sent_;         // ours they know, by our id
};

}  // namespace platform::camio::wire
