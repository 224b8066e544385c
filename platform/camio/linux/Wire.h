#pragma once

#include "platform/media/SampleBuffer.h"
#include "platform/media/UniqueFd.h"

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

struct Packet {
    std::vector<std::uint8_t> bytes;
    media::UniqueFd fd;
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
    Writer& attach(media::UniqueFd fd) {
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

    void write(Writer& w) const {
        w.put(surface).put(offset).put(width).put(height).put(bytesPerRow).put(pixelFormat);
        w.put(timing.duration).put(timing.presentationTimeStamp).put(timing.decodeTimeStamp);
    }
    static FrameInfo read(Reader& r) {
        FrameInfo f;
        f.surface = r.get<std::uint64_t>();
        f.offset = r.get<std::uint64_t>();
        f.width = r.get<std::int32_t>();
        f.height = r.get<std::int32_t>();
        f.bytesPerRow = r.get<std::uint64_t>();
        f.pixelFormat = r.get<std::uint32_t>();
        f.timing.duration = r.getTime();
        f.timing.presentationTimeStamp = r.getTime();
        f.timing.decodeTimeStamp = r.getTime();
        return f;
    }
    static FrameInfo of(const media::SampleBuffer& sample) {
        const auto& image = *sample.imageBuffer();
        return {image.memory()->id(), image.offset(), image.width(), image.height(), image.bytesPerRow(),
                image.pixelFormat(), sample.timing()};
    }
};

// Sends one packet without blocking. Returns 1 when sent, 0 when the socket is full, -1 when
// the connection is gone.
int send(int socket, const Packet& packet);

enum class ReceiveResult { packet, wouldBlock, closed, malformed };
// Receives one packet without blocking; a packet longer than maxPacket, or with more than one
// descriptor or anything but descriptors attached, is malformed.
ReceiveResult receive(int socket, Packet& packet);

// $XDG_RUNTIME_DIR/camio: where running extensions put their sockets. None without a runtime dir.
std::optional<std::string> socketDirectory();

}  // namespace platform::camio::wire
