#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace tablet {

// Accepts connections for as long as its acceptor is open, within a budget: at most `perPeer`
// from one address and `total` in all. When a new connection would go over either, the oldest
// connection that is only waiting (idle, or with its request or hello still incomplete) is closed
// to make room; only when none is waiting is the new one closed at once. Out of descriptors, it
// waits a moment before the next accept instead of spinning. Lives on the io_context's one thread,
// as do its slots.
class AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
public:
    struct Limits {
        std::size_t perPeer;
        std::size_t total;
    };

    // A connection's place in the budget, held by its session for as long as the connection counts.
    class Slot {
    public:
        Slot(std::weak_ptr<AcceptLoop> loop, std::uint64_t serial) : loop_(std::move(loop)), serial_(serial) {}
        ~Slot();
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;

        // Waiting: may be closed to make room. A connection starts out waiting.
        void setWaiting(bool waiting);

        // Closes the connection to make room; called at most once. The slot no longer counts by then.
        std::function<void()> evict;

    private:
        friend class AcceptLoop;
        std::weak_ptr<AcceptLoop> loop_;
        const std::uint64_t serial_;
    };

    using SlotPtr = std::shared_ptr<Slot>;
    using Handler = std::function<void(boost::asio::ip::tcp::socket, SlotPtr)>;
    using Refused = std::function<void(const boost::asio::ip::address&)>;
    using Evicted = std::function<void(const boost::asio::ip::address&)>;

    static void start(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor, Limits limits, Handler handler,
                      Refused refused = {}, Evicted evicted = {});

    AcceptLoop(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor, Limits limits, Handler handler,
               Refused refused, Evicted evicted);

private:
    struct Entry {
        boost::asio::ip::address peer;
        bool waiting = true;
        Slot* slot = nullptr;
    };

    void next();
    void take(boost::asio::ip::tcp::socket socket);
    // Closes the oldest waiting connection (from `peer` only, if given); false when none waits.
    bool makeRoom(const boost::asio::ip::address* peer);
    void release(std::uint64_t serial);

    std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    const Limits limits_;
    Handler handler_;
    Refused refused_;
    Evicted evicted_;
    boost::asio::steady_timer backoff_;
    std::map<boost::asio::ip::address, std::size_t> peers_;
    std::map<std::uint64_t, Entry> entries_;  // by age, oldest first
    std::uint64_t nextSerial_ = 1;
};

}  // namespace tablet
