#pragma once

#include "platform/base/UniqueFd.h"
#include "platform/media/SampleBuffer.h"

#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

// The messages between the device side and an extension: one SOCK_SEQPACKET packet each, with at
// most one memfd attached (a pixel buffer's memory, the first time it crosses).
namespace platform::camio::wire {

constexpr std::uint32_t magic = 0x5143414d;  // "QCAM"
constexpr std::uint32_t version = 1;
constexpr std::size_t maxPacket = 16 * 1024;
constexpr std::size_t maxString = 1024;
// Memories one side may keep of the other's at once; more is a hostile peer.
constexpr std::size_t maxSurfaces = 64;

enum class Type : std::uint32_t {
    hello = 1,        // device side → extension: magic, version
    description = 2,  // extension → device side: its devices and streams
    start = 3,        // request id, device, stream
    stop = 4,
    reply = 5,        // request id, status
    sample = 6,       // device side → extension: a sink buffer
    consumed = 7,     // extension → device side: the sink buffer left the queue
    scheduled = 8,    // extension → device side: scheduled output of a sink buffer
    frame = 9,        // extension → device side: an output frame
    release = 10,     // either way: a memory the sender let go of
};

// The process that sent a packet, as the kernel tells it (only where the socket asks for it).
struct Sender {
    pid_t pid = 0;
    uid_t uid = 0;
};

struct Packet {
    std::vector<std::uint8_t> bytes;
    UniqueFd fd;
    std::optional<Sender> sender;  // set by receive() on a socket that passes credentials
};

class Writer {
public:
    explicit Writer(Type type) { put(static_cast<std::uint32_t>(type)); }
    template <typename T>
    Writer& put(T value) {
        static_assert(std::is_trivially_copyable_v<T>);
        append(&value, sizeof value);
        return *this;
    }
    Writer& put(const std::string& text) {
        put(static_cast<std::uint32_t>(text.size()));
        append(text.data(), text.size());
        return *this;
    }
    Writer& put(const media::Time& time) { return put(time.value).put(time.timescale).put(std::uint32_t(time.valid)); }
    Writer& attach(UniqueFd fd) {
        packet_.fd = std::move(fd);
        return *this;
    }
    Packet take() { return std::move(packet_); }

private:
    void append(const void* data, std::size_t size) {
        if (size == 0) return;
        const std::size_t at = packet_.bytes.size();
        packet_.bytes.resize(at + size);
        std::memcpy(packet_.bytes.data() + at, data, size);
    }

    Packet packet_;
};

// Reads a packet's fields; any read past the end, or an over-long string, marks it bad.
class Reader {
public:
    explicit Reader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
    template <typename T>
    T get() {
        static_assert(std::is_trivially_copyable_v<T>);
        T value{};
        if (!ok_ || bytes_.size() - position_ < sizeof value) {
            ok_ = false;
            return value;
        }
        std::memcpy(&value, bytes_.data() + position_, sizeof value);
        position_ += sizeof value;
        return value;
    }
    std::string getString() {
        const auto size = get<std::uint32_t>();
        if (!ok_ || size > maxString || bytes_.size() - position_ < size) {
            ok_ = false;
            return {};
        }
        std::string text(reinterpret_cast<const char*>(bytes_.data() + position_), size);
        position_ += size;
        return text;
    }
    media::Time getTime() {
        media::Time time;
        time.value = get<std::int64_t>();
        time.timescale = get<std::int32_t>();
        const auto valid = get<std::uint32_t>();
        if (valid > 1) ok_ = false;
        time.valid = valid == 1;
        return time;
    }
    bool ok() const { return ok_; }
    // Read whole and nothing left over.
    bool done() const { return ok_ && position_ == bytes_.size(); }

private:
    const std::vector<std::uint8_t>& bytes_;
    std::size_t position_ = 0;
    bool ok_ = true;
};

// A pixel buffer as it crosses: its memory by id, where the image lies in it, and the timing.
struct FrameInfo {
    std::uint64_t surface = 0;
    std::uint64_t offset = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint64_t bytesPerRow = 0;
    std::uint32_t pixelFormat = 0;
    media::SampleTimingInfo timing;

    void write(Writer& w) const;
    static FrameInfo read(Reader& r);
    static FrameInfo of(const media::SampleBuffer& sample);
    // The sample it describes in `memory`; none when the image does not fit there.
    std::shared_ptr<media::SampleBuffer> sampleIn(std::shared_ptr<media::SharedMemory> memory) const;
    bool operator==(const FrameInfo&) const = default;
};

// The messages, each with one encoding and one decoding, used by both ends. decode() gives none
// for a packet of another type, one cut short or with bytes left over, a value out of range, or
// a descriptor on a message that carries none (a sample or a frame may carry one: the memory,
// the first time it crosses).

// The type a packet says it is; none when it is too short to say.
std::optional<Type> typeOf(const Packet& packet);

struct Hello {
    std::uint32_t magic = wire::magic;
    std::uint32_t version = wire::version;

    Packet encode() const;
    static std::optional<Hello> decode(const Packet& packet);
    bool operator==(const Hello&) const = default;
};

// The extension's devices and streams, in its order; packets name them by their indexes here.
struct Description {
    static constexpr std::size_t maxDevices = 16;
    static constexpr std::size_t maxStreams = 16;   // per device
    static constexpr std::uint32_t maxSinkCapacity = 64;

    struct Stream {
        std::string name;
        std::string streamID;
        std::uint32_t direction = 0;  // 0 output (source), 1 sink
        // The stream's first format: codec (pixel format) and size, and its frame duration.
        std::uint32_t codec = 0;
        std::int32_t width = 0;
        std::int32_t height = 0;
        media::Time frameDuration;
        std::uint32_t sinkCapacity = 1;  // 1 ... maxSinkCapacity
        bool operator==(const Stream&) const = default;
    };
    struct Device {
        std::string name;
        std::string deviceID;
        std::vector<Stream> streams;
        bool operator==(const Device&) const = default;
    };
    std::vector<Device> devices;

    Packet encode() const;
    static std::optional<Description> decode(const Packet& packet);
    bool operator==(const Description&) const = default;
};

// Where a stream lies in the description.
struct StreamIndex {
    std::uint32_t device = 0;
    std::uint32_t stream = 0;
    bool operator==(const StreamIndex&) const = default;
    auto operator<=>(const StreamIndex&) const = default;
};

// Device side → extension: start or stop a stream; answered by a Reply with the same request id.
struct StreamRequest {
    bool start = true;
    std::uint32_t request = 0;
    StreamIndex stream;

    Packet encode() const;
    static std::optional<StreamRequest> decode(const Packet& packet);
    bool operator==(const StreamRequest&) const = default;
};

struct Reply {
    std::uint32_t request = 0;
    std::int32_t status = 0;

    Packet encode() const;
    static std::optional<Reply> decode(const Packet& packet);
    bool operator==(const Reply&) const = default;
};

// Device side → extension: a sink buffer, numbered in the order it was enqueued.
struct Sample {
    StreamIndex stream;
    std::uint64_t sequence = 0;
    FrameInfo frame;

    Packet encode() const;
    static std::optional<Sample> decode(const Packet& packet);
    bool operator==(const Sample&) const = default;
};

// Extension → device side: the sink buffer of that number left the queue.
struct Consumed {
    StreamIndex stream;
    std::uint64_t sequence = 0;

    Packet encode() const;
    static std::optional<Consumed> decode(const Packet& packet);
    bool operator==(const Consumed&) const = default;
};

// Extension → device side: a sink buffer's scheduled output.
struct Scheduled {
    StreamIndex stream;
    std::uint64_t sequence = 0;
    std::uint64_t hostTimeInNanoseconds = 0;

    Packet encode() const;
    static std::optional<Scheduled> decode(const Packet& packet);
    bool operator==(const Scheduled&) const = default;
};

// Extension → device side: an output frame.
struct Frame {
    StreamIndex stream;
    std::uint64_t hostTimeInNanoseconds = 0;
    std::uint32_t discontinuity = 0;
    FrameInfo frame;

    Packet encode() const;
    static std::optional<Frame> decode(const Packet& packet);
    bool operator==(const Frame&) const = default;
};

// Either way: the sender let go of its memory of that id.
struct Release {
    std::uint64_t surface = 0;

    Packet encode() const;
    static std::optional<Release> decode(const Packet& packet);
    bool operator==(const Release&) const = default;
};

// Sends one packet without blocking. Returns 1 when sent, 0 when the socket is full, -1 when
// the connection is gone.
int send(int socket, const Packet& packet);

enum class ReceiveResult { packet, wouldBlock, closed, malformed };
// Receives one packet without blocking; a packet longer than maxPacket, or with more than one
// descriptor or anything but descriptors and its sender's credentials attached, is malformed.
ReceiveResult receive(int socket, Packet& packet);
// Sockets whose packets say who sent them (SO_PASSCRED): set on a listener, its connections have it
// from their first packet on.
bool passCredentials(int socket);
// True when a packet waits to be read on `socket`.
bool pending(int socket);

// $XDG_RUNTIME_DIR/camio: where running extensions put their sockets. None without a runtime dir.
std::optional<std::string> socketDirectory();

}  // namespace platform::camio::wire
