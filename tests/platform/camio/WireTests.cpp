// The camera transport's messages as both ends decode them: whatever is not exactly one message
// of the expected kind decodes to none, so that the connection it came on ends.
#include "platform/camio/linux/Wire.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace wire = platform::camio::wire;
namespace media = platform::media;

namespace {

// A row of 1280 pixels at 4 bytes each makes the 5120. The decode time comes last and is invalid;
// ADescriptionOutOfBoundsDecodesToNone relies on its flag being the final byte of an encoded
// frame.
wire::FrameInfo someFrame() {
    return {3, 64, 1280, 720, 5120, media::PixelBuffer::formatType32BGRA,
            {media::Time::make(1, 30), media::Time::make(5, 1000), media::Time::invalid()}};
}

// The order of the streams matters: the out-of-bounds cases change streams[0] as the source
// (direction 0) and streams[1] as the sink (direction 1), whose last field is its queue's
// capacity.
wire::Description someDescription() {
    wire::Description d;
    d.devices.push_back({"Quillory Camera", "device", {}});
    d.devices[0].streams.push_back({"Quillory Camera", "out", 0, media::PixelBuffer::formatType32BGRA, 1280, 720,
                                    media::Time::make(1, 30), 1});
    d.devices[0].streams.push_back({"Quillory Camera Input", "in", 1, media::PixelBuffer::formatType32BGRA, 1280, 720,
                                    media::Time::make(1, 30), 4});
    return d;
}

// Each kind: a valid packet, whether a descriptor may come with it, and which decoder takes it.
struct Kind {
    const char* name;
    std::vector<std::uint8_t> bytes;
    // True only for the two kinds that contain a FrameInfo, sample and frame.
    bool mayCarryMemory;
};

// The names are the keys that decodes() looks up, so a new kind needs an entry in both. One that
// decodes() does not know ends in its final false and fails its own round trip.
std::vector<Kind> kinds() {
    return {
        {"hello", wire::Hello{}.encode().bytes, false},
        {"description", someDescription().encode().bytes, false},
        {"start", wire::StreamRequest{true, 7, {0, 1}}.encode().bytes, false},
        {"stop", wire::StreamRequest{false, 8, {0, 1}}.encode().bytes, false},
        {"reply", wire::Reply{7, -3}.encode().bytes, false},
        {"sample", wire::Sample{{0, 1}, 9, someFrame()}.encode().bytes, true},
        {"consumed", wire::Consumed{{0, 1}, 9}.encode().bytes, false},
        {"scheduled", wire::Scheduled{{0, 1}, 9, 123456789}.encode().bytes, false},
        {"frame", wire::Frame{{0, 0}, 33, 0, someFrame()}.encode().bytes, true},
        {"release", wire::Release{3}.encode().bytes, false},
    };
}

// True when some decoder takes the packet, as `name` names it.
bool decodes(const std::string& name, const wire::Packet& p) {
    if (name == "hello") return wire::Hello::decode(p).has_value();
    if (name == "description") return wire::Description::decode(p).has_value();
    if (name == "start" || name == "stop") {
        const auto r = wire::StreamRequest::decode(p);
        // Both kinds share one message type, so the flag has to tell them apart. Without this
        // comparison "start" would also accept a stop packet and the pairwise test would fail.
        return r && r->start == (name == "start");
    }
    if (name == "reply") return wire::Reply::decode(p).has_value();
    if (name == "sample") return wire::Sample::decode(p).has_value();
    if (name == "consumed") return wire::Consumed::decode(p).has_value();
    if (name == "scheduled") return wire::Scheduled::decode(p).has_value();
    if (name == "frame") return wire::Frame::decode(p).has_value();
    if (name == "release") return wire::Release::decode(p).has_value();
    return false;
}

// Gives each check a packet of its own to alter, with neither a descriptor nor a sender.
wire::Packet copy(const Kind& kind) { return {kind.bytes, {}, {}}; }

// The memory stays empty, since these tests look only at whether a descriptor is there and not at
// what it holds.
platform::UniqueFd memory() { return platform::UniqueFd(memfd_create("wire", MFD_CLOEXEC)); }

}  // namespace

TEST(Wire, EveryMessageDecodesBackToItselfAndNothingElseTakesIt) {
    EXPECT_EQ(wire::Description::decode(someDescription().encode()), someDescription());
    EXPECT_EQ(wire::Sample::decode(wire::Sample{{0, 1}, 9, someFrame()}.encode())->frame, someFrame());
    EXPECT_EQ(wire::Frame::decode(wire::Frame{{0, 0}, 33, 2, someFrame()}.encode()),
              (wire::Frame{{0, 0}, 33, 2, someFrame()}));
    // Tries each of the ten kinds against each decoder name, 100 pairs in all, of which just the
    // 10 with equal names may decode.
    for (const auto& kind : kinds()) {
        for (const auto& other : kinds()) {
            // One side is made a std::string so that the text is compared; two const char* would
            // compare addresses.
            EXPECT_EQ(decodes(other.name, copy(kind)), std::string(other.name) == kind.name)
                << other.name << " decoding a " << kind.name;
        }
    }
}

TEST(Wire, APacketCutShortLongerOrWithAStrayDescriptorDecodesToNone) {
    for (const auto& kind : kinds()) {
        auto cut = copy(kind);
        cut.bytes.pop_back();
        EXPECT_FALSE(decodes(kind.name, cut)) << kind.name << " one byte short";
        auto longer = copy(kind);
        longer.bytes.push_back(0);
        EXPECT_FALSE(decodes(kind.name, longer)) << kind.name << " one byte over";
        wire::Packet withMemory{kind.bytes, memory(), {}};
        // The descriptor is optional for sample and frame: they decode with one here and without
        // one in the test above. With any other kind it makes the whole packet invalid.
        EXPECT_EQ(decodes(kind.name, withMemory), kind.mayCarryMemory) << kind.name << " with a descriptor";
    }
    EXPECT_FALSE(wire::typeOf(wire::Packet{{1, 0, 0}, {}, {}})) << "too short to name a type";
}

TEST(Wire, ADescriptionOutOfBoundsDecodesToNone) {
    struct Case {
        const char* what;
        std::function<void(wire::Description&)> change;
    };
    // Each change breaks a single bound in an otherwise valid description. The broken value is
    // encoded as usual, so it is the decoder that has to turn it down. Giving resize an element of
    // the same vector is allowed; the library copes with the reallocation.
    const Case cases[] = {
        {"seventeen devices", [](auto& d) { d.devices.resize(17, d.devices[0]); }},
        {"seventeen streams", [](auto& d) { d.devices[0].streams.resize(17, d.devices[0].streams[0]); }},
        {"a direction that is neither", [](auto& d) { d.devices[0].streams[0].direction = 2; }},
        {"a sink queue of none", [](auto& d) { d.devices[0].streams[1].sinkCapacity = 0; }},
        {"a sink queue past the bound", [](auto& d) { d.devices[0].streams[1].sinkCapacity = 65; }},
        {"a name past the bound", [](auto& d) { d.devices[0].name = std::string(wire::maxString + 1, 'x'); }},
    };
    for (const auto& c : cases) {
        // Starts from a valid description each time, so that one case's change cannot cause the
        // next one's refusal.
        auto description = someDescription();
        c.change(description);
        EXPECT_FALSE(wire::Description::decode(description.encode())) << c.what;
    }
    // A time's validity is a flag: anything but 0 or 1 is no time at all.
    auto packet = wire::Release{3}.encode();
    auto frame = wire::Frame{{0, 0}, 33, 0, someFrame()}.encode();
    // The length stays the same, so the refusal must come from the flag's value and not from the
    // size check.
    frame.bytes[frame.bytes.size() - 1] = 2;  // the decode time's flag
    EXPECT_FALSE(wire::Frame::decode(frame));
    EXPECT_TRUE(wire::Release::decode(packet));
}

TEST(Wire, ASocketThatPassesCredentialsSaysWhichProcessSentEachPacketMemoryAndAll) {
    int ends[2];
    // SOCK_SEQPACKET keeps message boundaries, so one receive returns exactly one sent packet and
    // never half of one or two joined.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    platform::UniqueFd sending(ends[0]), receiving(ends[1]);
    wire::Packet packet;
    ASSERT_EQ(wire::send(sending.get(), wire::Hello{}.encode()), 1);
    ASSERT_EQ(wire::receive(receiving.get(), packet), wire::ReceiveResult::packet);
    EXPECT_FALSE(packet.sender) << "not asked for";

    // Switched on at the receiving end and before the next send; the sender does nothing
    // differently.
    ASSERT_TRUE(wire::passCredentials(receiving.get()));
    // The hello has been taken already, so nothing is waiting, and the pending() below can only be
    // about the packet sent next.
    EXPECT_FALSE(wire::pending(receiving.get()));
    // Release::decode would refuse this packet because of its descriptor. Sending and receiving do
    // not judge the kind; they carry bytes, descriptor and sender alike.
    wire::Packet withMemory{wire::Release{7}.encode().bytes, memory(), {}};
    ASSERT_EQ(wire::send(sending.get(), withMemory), 1);
    EXPECT_TRUE(wire::pending(receiving.get()));
    EXPECT_TRUE(wire::pending(receiving.get())) << "looking takes nothing";
    ASSERT_EQ(wire::receive(receiving.get(), packet), wire::ReceiveResult::packet);
    ASSERT_TRUE(packet.sender);
    // Both ends of the pair belong to this process, so the sender reported must be the test
    // itself.
    EXPECT_EQ(packet.sender->pid, getpid());
    EXPECT_EQ(packet.sender->uid, geteuid());
    // The descriptor and the credentials arrive with the same packet, and asking for one must not
    // lose the other.
    EXPECT_TRUE(packet.fd.valid());
    EXPECT_FALSE(wire::pending(receiving.get()));
}
