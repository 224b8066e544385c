// A packet from the other end of the camera transport, as either end receives and decodes it.
// The first input byte says whether a descriptor comes along (bit 0), the rest is the packet.
// Whatever decodes must encode back to the very bytes it came from: one layout per message.
#include "platform/camio/linux/Wire.h"

#include <sys/mman.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>

namespace wire = platform::camio::wire;

namespace {

// Sends the bytes across a real socket pair and receives them as an end does.
struct Pair {
    int ends[2]{-1, -1};
    int memory = -1;
    Pair() {
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
        memory = ::memfd_create("fuzz", MFD_CLOEXEC);
        if (memory < 0) std::abort();
    }
};

template <typename Message>
void roundTrip(const wire::Packet& packet) {
    const auto message = Message::decode(packet);
    if (!message) return;
    if (message->encode().bytes != packet.bytes) std::abort();
    if (Message::decode(message->encode()) != message) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Pair pair;
    if (size == 0) return 0;
    wire::Packet sent{{data + 1, data + size}, {}, {}};
    if (data[0] & 1) sent.fd = platform::UniqueFd(::dup(pair.memory));
    if (sent.bytes.empty()) return 0;  // a zero-length packet reads as the end of the connection
    if (sent.bytes.size() > wire::maxPacket + 64) return 0;  // beyond what the socket buffer takes
    if (wire::send(pair.ends[0], sent) != 1) std::abort();

    wire::Packet packet;
    const auto result = wire::receive(pair.ends[1], packet);
    if (result == wire::ReceiveResult::wouldBlock || result == wire::ReceiveResult::closed) std::abort();
    if (result == wire::ReceiveResult::malformed) {
        if (sent.bytes.size() <= wire::maxPacket && sent.bytes.size() >= 4) std::abort();
        return 0;
    }
    if (packet.bytes != sent.bytes || packet.fd.valid() != sent.fd.valid()) std::abort();

    roundTrip<wire::Hello>(packet);
    roundTrip<wire::Description>(packet);
    roundTrip<wire::StreamRequest>(packet);
    roundTrip<wire::Reply>(packet);
    roundTrip<wire::Sample>(packet);
    roundTrip<wire::Consumed>(packet);
    roundTrip<wire::Scheduled>(packet);
    roundTrip<wire::Frame>(packet);
    roundTrip<wire::Release>(packet);
    return 0;
}
