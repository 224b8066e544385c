/*
 * Turns the camera protocol's message structs into packets and back, and moves those packets, with
 * at most one file descriptor, over a Unix domain socket. On the way in, receive fills a Packet,
 * typeOf tells which decoder fits, and that decoder runs through open, which checks the type, and
 * whole, which refuses short or overlong input. On the way out, encode writes the type and then
 * the fields, and send passes the result to the kernel without blocking. A field must be written
 * and read at the same place with the same width, so encode and decode change together. No state
 * is kept between calls.
 */
#include "platform/camio/linux/Wire.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace platform::camio::wire {

// The order here is the layout: read takes the same fields in the same order, and both Sample and
// Frame embed the result as their last part.
void FrameInfo::write(Writer& w) const {
    w.put(surface).put(offset).put(width).put(height).put(bytesPerRow).put(pixelFormat);
    w.put(timing.duration).put(timing.presentationTimeStamp).put(timing.decodeTimeStamp);
}

// Nothing is validated here. A short packet shows only when the enclosing decoder ends with whole,
// and sizes and offsets are left for sampleIn to have judged.
FrameInfo FrameInfo::read(Reader& r) {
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

// The sample must hold an image buffer, since it is dereferenced unchecked. Only the memory's id
// goes into the struct; the memory itself has to reach the peer another way.
FrameInfo FrameInfo::of(const media::SampleBuffer& sample) {
    const auto& image = *sample.imageBuffer();
    return {image.memory()->id(), image.offset(), image.width(), image.height(), image.bytesPerRow(),
            image.pixelFormat(), sample.timing()};
}

// The caller must pass the memory that surface names, as the id is not compared here. Null when
// wrap refuses the geometry for that memory.
std::shared_ptr<media::SampleBuffer> FrameInfo::sampleIn(std::shared_ptr<media::SharedMemory> memory) const {
    auto image = media::PixelBuffer::wrap(std::move(memory), offset, width, height, bytesPerRow, pixelFormat);
    if (!image) return nullptr;
    return media::SampleBuffer::createReadyWithImageBuffer(image, media::VideoFormatDescription::createForImageBuffer(*image),
                                                           timing);
}

namespace {

Writer& operator<<(Writer& w, const StreamIndex& index) { return w.put(index.device).put(index.stream); }
StreamIndex readIndex(Reader& r) {
    StreamIndex index;
    index.device = r.get<std::uint32_t>();
    index.stream = r.get<std::uint32_t>();
    return index;
}

// The reader of a packet of `type`: none when the packet is another type, or carries a
// descriptor where `descriptor` says none belongs.
std::optional<Reader> open(const Packet& packet, Type type, bool descriptor = false) {
    // Refusing an unexpected descriptor comes before any parsing. Only Sample and Frame pass true,
    // and that allows a descriptor without requiring one.
    if (packet.fd.valid() && !descriptor) return std::nullopt;
    Reader r(packet.bytes);
    if (r.get<std::uint32_t>() != static_cast<std::uint32_t>(type)) return std::nullopt;
    return r;
}

// The value when the whole packet was read and nothing is left over.
template <typename T>
std::optional<T> whole(const Reader& r, T value) {
    // Decoders read their fields without testing each one and rely on this single test at the end.
    // A Release with one more byte after its surface gives none here.
    if (!r.done()) return std::nullopt;
    return value;
}

}  // namespace

// The number is cast without a range check, so a value outside the enumerators can come back and
// callers need a branch for it. None only when the packet is too short to hold a type.
std::optional<Type> typeOf(const Packet& packet) {
    Reader r(packet.bytes);
    const auto type = r.get<std::uint32_t>();
    if (!r.ok()) return std::nullopt;
    return static_cast<Type>(type);
}

Packet Hello::encode() const { return Writer(Type::hello).put(magic).put(version).take(); }

// Magic and version are handed on as read; comparing them with the expected ones is up to the
// caller.
std::optional<Hello> Hello::decode(const Packet& packet) {
    auto r = open(packet, Type::hello);
    if (!r) return std::nullopt;
    Hello hello;
    hello.magic = r->get<std::uint32_t>();
    hello.version = r->get<std::uint32_t>();
    return whole(*r, hello);
}

// Each list is preceded by its count. The limits are not checked on this side: a description with
// more than maxDevices devices encodes, but decode refuses it.
Packet Description::encode() const {
    Writer w(Type::description);
    w.put(static_cast<std::uint32_t>(devices.size()));
    for (const auto& d : devices) {
        w.put(d.name).put(d.deviceID).put(static_cast<std::uint32_t>(d.streams.size()));
        for (const auto& s : d.streams) {
            w.put(s.name).put(s.streamID).put(s.direction).put(s.codec).put(s.width).put(s.height);
            w.put(s.frameDuration).put(s.sinkCapacity);
        }
    }
    return w.take();
}

std::optional<Description> Description::decode(const Packet& packet) {
    auto r = open(packet, Type::description);
    if (!r) return std::nullopt;
    Description description;
    const auto devices = r->get<std::uint32_t>();
    // The count comes from the peer, so it is bounded before it drives the loop. The ok() test in
    // the loop ends it early on a truncated packet, which whole then refuses.
    if (devices > maxDevices) return std::nullopt;
    for (std::uint32_t d = 0; d < devices && r->ok(); ++d) {
        Device device;
        device.name = r->getString();
        device.deviceID = r->getString();
        const auto streams = r->get<std::uint32_t>();
        if (streams > maxStreams) return std::nullopt;
        for (std::uint32_t i = 0; i < streams && r->ok(); ++i) {
            Stream s;
            s.name = r->getString();
            s.streamID = r->getString();
            s.direction = r->get<std::uint32_t>();
            s.codec = r->get<std::uint32_t>();
            s.width = r->get<std::int32_t>();
            s.height = r->get<std::int32_t>();
            s.frameDuration = r->getTime();
            s.sinkCapacity = r->get<std::uint32_t>();
            // Direction must be 0 or 1 and the capacity from 1 to maxSinkCapacity; one stream out
            // of range refuses the whole description.
            if (s.direction > 1 || s.sinkCapacity < 1 || s.sinkCapacity > maxSinkCapacity) return std::nullopt;
            device.streams.push_back(std::move(s));
        }
        description.devices.push_back(std::move(device));
    }
    return whole(*r, std::move(description));
}

Packet StreamRequest::encode() const {
    // Start and stop share one layout and differ only in the type, which is where decode gets the
    // flag back from.
    Writer w(start ? Type::start : Type::stop);
    w.put(request) << stream;
    return w.take();
}

std::optional<StreamRequest> StreamRequest::decode(const Packet& packet) {
    const auto type = typeOf(packet);
    // An empty optional is unequal to both types, so a packet too short for a type leaves here too
    // and the dereference below is sound.
    if (type != Type::start && type != Type::stop) return std::nullopt;
    auto r = open(packet, *type);
    if (!r) return std::nullopt;
    StreamRequest request;
    request.start = type == Type::start;
    request.request = r->get<std::uint32_t>();
    request.stream = readIndex(*r);
    return whole(*r, request);
}

Packet Reply::encode() const { return Writer(Type::reply).put(request).put(status).take(); }

std::optional<Reply> Reply::decode(const Packet& packet) {
    auto r = open(packet, Type::reply);
    if (!r) return std::nullopt;
    Reply reply;
    reply.request = r->get<std::uint32_t>();
    reply.status = r->get<std::int32_t>();
    return whole(*r, reply);
}

// The parentheses in the next statement are needed because a member call binds tighter than the
// shift operator.
Packet Sample::encode() const {
    Writer w(Type::sample);
    (w << stream).put(sequence);
    frame.write(w);
    return w.take();
}

std::optional<Sample> Sample::decode(const Packet& packet) {
    // A descriptor may come along. It stays in the packet, which is const here, so the caller
    // takes it from there.
    auto r = open(packet, Type::sample, true);
    if (!r) return std::nullopt;
    Sample sample;
    sample.stream = readIndex(*r);
    sample.sequence = r->get<std::uint64_t>();
    sample.frame = FrameInfo::read(*r);
    return whole(*r, sample);
}

Packet Consumed::encode() const {
    Writer w(Type::consumed);
    (w << stream).put(sequence);
    return w.take();
}

std::optional<Consumed> Consumed::decode(const Packet& packet) {
    auto r = open(packet, Type::consumed);
    if (!r) return std::nullopt;
    Consumed consumed;
    consumed.stream = readIndex(*r);
    consumed.sequence = r->get<std::uint64_t>();
    return whole(*r, consumed);
}

Packet Scheduled::encode() const {
    Writer w(Type::scheduled);
    (w << stream).put(sequence).put(hostTimeInNanoseconds);
    return w.take();
}

// Same start as Consumed, stream then sequence, with the host time after it; the type alone tells
// them apart before the length does.
std::optional<Scheduled> Scheduled::decode(const Packet& packet) {
    auto r = open(packet, Type::scheduled);
    if (!r) return std::nullopt;
    Scheduled scheduled;
    scheduled.stream = readIndex(*r);
    scheduled.sequence = r->get<std::uint64_t>();
    scheduled.hostTimeInNanoseconds = r->get<std::uint64_t>();
    return whole(*r, scheduled);
}

Packet Frame::encode() const {
    Writer w(Type::frame);
    (w << stream).put(hostTimeInNanoseconds).put(discontinuity);
    frame.write(w);
    return w.take();
}

// Unlike Sample, this carries no sequence number; as there, a descriptor is allowed and left in
// the packet.
std::optional<Frame> Frame::decode(const Packet& packet) {
    auto r = open(packet, Type::frame, true);
    if (!r) return std::nullopt;
    Frame frame;
    frame.stream = readIndex(*r);
    frame.hostTimeInNanoseconds = r->get<std::uint64_t>();
    frame.discontinuity = r->get<std::uint32_t>();
    frame.frame = FrameInfo::read(*r);
    return whole(*r, frame);
}

Packet Release::encode() const { return Writer(Type::release).put(surface).take(); }

std::optional<Release> Release::decode(const Packet& packet) {
    auto r = open(packet, Type::release);
    if (!r) return std::nullopt;
    Release release;
    release.surface = r->get<std::uint64_t>();
    return whole(*r, release);
}

// Returns 1 when sent, 0 when the socket would block and the caller may try again later, -1 on any
// other error. The packet keeps its descriptor open in all cases, since the kernel passes on a
// duplicate.
int send(int socket, const Packet& packet) {
    iovec io{const_cast<std::uint8_t*>(packet.bytes.data()), packet.bytes.size()};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
    if (packet.fd.valid()) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        // The length excludes the trailing padding that the buffer size includes: on 64-bit Linux
        // 20 bytes here against 24 for the buffer.
        header->cmsg_len = CMSG_LEN(sizeof(int));
        const int fd = packet.fd.get();
        std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    }
    for (;;) {
        // Without MSG_NOSIGNAL a peer that has gone would raise SIGPIPE and by default end the
        // process. The byte count is not examined, so the socket must keep message boundaries.
        const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) return 1;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

ReceiveResult receive(int socket, Packet& packet) {
    // One byte beyond the limit lets an oversized packet be noticed instead of passing as one of
    // exactly maxPacket bytes. The size is cut to the real length only on success, so bytes means
    // nothing after another result.
    packet.bytes.resize(maxPacket + 1);
    iovec io{packet.bytes.data(), packet.bytes.size()};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    // Has room for more descriptors than the one allowed, so that extras arrive, are owned and get
    // closed.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4) + CMSG_SPACE(sizeof(ucred))]{};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t received;
    do {
        // The close-on-exec flag is set as the descriptors arrive, leaving no moment in which a
        // child started by another thread could inherit them.
        received = ::recvmsg(socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (received < 0 && errno == EINTR);
    if (received < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? ReceiveResult::wouldBlock : ReceiveResult::closed;
    if (received == 0) return ReceiveResult::closed;

    // Take ownership of every descriptor first, so that none leaks whatever else is wrong.
    std::vector<UniqueFd> fds;
    bool strange = false;
    // A reused Packet must not keep the sender of an earlier message.
    packet.sender.reset();
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS &&
            header->cmsg_len == CMSG_LEN(sizeof(ucred)) && !packet.sender) {
            ucred credentials{};
            std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
            packet.sender = Sender{credentials.pid, credentials.uid};
        } else if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
            // The count follows from the header's length: on 64-bit Linux 24 bytes less the 16 of
            // the header gives 8, so two descriptors.
            const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
                fds.emplace_back(fd);
            }
        } else {
            strange = true;
        }
    }
    // Under 4 bytes there is no room for the type. Returning here lets fds go out of scope with
    // whatever it owns.
    if (strange || fds.size() > 1 || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) ||
        static_cast<std::size_t>(received) > maxPacket || received < 4)
        return ReceiveResult::malformed;
    packet.bytes.resize(static_cast<std::size_t>(received));
    packet.fd = fds.empty() ? UniqueFd() : std::move(fds.front());
    return ReceiveResult::packet;
}

// Needed before receive can fill in a sender: the kernel attaches credentials only to sockets that
// ask for them.
bool passCredentials(int socket) {
    const int on = 1;
    return ::setsockopt(socket, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
}

bool pending(int socket) {
    char byte;
    ssize_t n;
    do {
        // Peeking leaves the packet queued for receive. A closed connection gives 0 and an empty
        // queue an error, so both answer false.
        n = ::recv(socket, &byte, sizeof byte, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

// Only builds the name, such as /run/user/1000/camio; nothing is created or checked. None when the
// variable is unset or empty.
std::optional<std::string> socketDirectory() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return std::nullopt;
    return std::string(runtime) + "/camio";
}

}  // namespace platform::camio::wire
