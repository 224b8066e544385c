/*
 * Serves a provider's devices and streams to processes of the same user over a Unix socket, with
 * frames passed as shared memory that packets name. startService checks its inputs, opens the
 * socket and hands it to a ServiceCore, which describes the devices once and then accepts
 * connections. A connection must say hello, is identified, and gets the description once the
 * provider's source accepts its client. Connections and their buffers belong to io_, while calls
 * into the sources and the users_ counts run on the provider's queue. Requests hop between the
 * two, so work returning to io_ checks again whether the connection has closed.
 */
#include "platform/camio/linux/Service.h"

#include "platform/base/WeakCall.h"
#include "platform/camio/Extension.h"
#include "platform/camio/Hardware.h"
#include "platform/camio/linux/Peer.h"
#include "platform/camio/linux/Signing.h"
#include "platform/camio/linux/Wire.h"
#include "platform/dispatch/linux/AsioQueue.h"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <set>

namespace platform::camio {

namespace {

using StreamKey = wire::StreamIndex;
using namespace std::chrono_literals;
// How long a consume request may wait for the client's next buffer.
constexpr auto heldConsume = 50ms;
// A connection that has not said hello by then is closed.
constexpr auto helloTimeout = 3s;
// Out of descriptors, the listener is tried again after this instead of at once.
constexpr auto acceptBackoff = 100ms;
// Connections one process may hold at once (one device side needs one).
constexpr std::size_t maxConnectionsPerPeer = 8;

// Codes tell causes apart within one domain: 1 to 3 come from a running service, 4 to 13 from an
// attempt to start one. Codes 2 and 10 share a text but differ: 2 is a source missing when a
// client connects, 10 a null provider given to startService.
Error serviceError(int code, std::string text) { return Error("camio.service", code, std::move(text)); }

// Calls the completion exactly once: with the answer, or with an error if the answer never came
// (the service went away with the request still queued).
class OnceCompletion {
public:
    explicit OnceCompletion(StreamHost::ConsumeCompletion completion) : completion_(std::move(completion)) {}
    // Runs when the last holder lets go, on whichever thread that happens; holders are the queued
    // consume and the entry in Connection::waiting.
    ~OnceCompletion() {
        if (completion_) completion_(nullptr, 0, kDiscontinuityNone, false, serviceError(1, "The service stopped."));
    }
    void operator()(std::shared_ptr<media::SampleBuffer> sample, std::uint64_t sequence, bool hasMore,
                    OptionalError error) {
        // Emptied before the call, so that a second call, one made from inside the completion, or
        // the destructor finds nothing left to run.
        auto completion = std::exchange(completion_, nullptr);
        if (completion) completion(std::move(sample), sequence, kDiscontinuityNone, hasMore, std::move(error));
    }

private:
    StreamHost::ConsumeCompletion completion_;
};

// A frame received for a sink and not consumed yet. The sequence is the client's own number, sent
// back in Consumed to say which buffer was taken.
struct Pending {
    std::uint64_t sequence;
    std::shared_ptr<media::SampleBuffer> sample;
};

// One device-side peer. Lives on the service's queue.
struct Connection {
    // Stands for the connection in users_ and in the client's name; the first one is 1, hence
    // "client-1".
    std::uint64_t number = 0;
    // Used to count connections against maxConnectionsPerPeer. identify goes by the sender of the
    // hello instead, which may be another process.
    pid_t connector = 0;  // who connected, as the kernel saw it then
    std::shared_ptr<wire::Peer> peer;
    std::shared_ptr<Client> client;  // from the hello on
    // The signed process this connection speaks for: none but it may send on it. None when the
    // connection is not signed, and then why not.
    std::optional<linux::Process> feeder;
    // startStream reads this on the provider's queue without a lock. identify writes it once,
    // before the connection can ask for a stream.
    linux::SigningAuthority::Refusal refusal = linux::SigningAuthority::Refusal::unknown;
    bool greeted = false;
    bool closed = false;
    // Filled only after the provider's queue has agreed to a start, so a start still under way
    // does not show here. Each key removed must be matched by a leave, which takes the connection
    // out of users_.
    std::set<StreamKey> started;
    // Oldest first, at most sinkCapacity per stream; receiveSample holds the client to that.
    std::map<StreamKey, std::deque<Pending>> pending;
    // A consume request that found nothing waits here for the next buffer, for a short while.
    struct Waiting {
        // Tells this wait from a later one on the same stream. If wait 7 is answered after 20 ms
        // and wait 8 begins, the 50 ms timer of 7 finds id 8 and leaves it alone.
        std::uint64_t id;
        std::shared_ptr<OnceCompletion> completion;
    };
    // At most one per stream, and only while nothing is pending there: an arriving buffer goes to
    // the waiter at once.
    std::map<StreamKey, Waiting> waiting;
};

class ServiceCore : public StreamHost, public std::enable_shared_from_this<ServiceCore> {
public:
    // Only builds the parts. weak_from_this yields nothing useful inside a constructor, so all
    // that needs the shared owner is left to start(); the object must be held by a shared_ptr.
    ServiceCore(std::shared_ptr<Provider> provider, std::string path)
        : provider_(std::move(provider)), path_(std::move(path)),
          io_(std::make_shared<dispatch::AsioQueue>("camio.service", dispatch::Priority::userInteractive)),
          listener_(io_->context()), signing_(linux::SigningAuthority::forThisProcess()) {}

    OptionalError start(UniqueFd listening) {
        // Comes before attach and before the first accept: keys_, streams_ and description_ are
        // filled here and only read afterwards, which is why keyOf can run on any thread without a
        // lock.
        describe();
        listener_.assign(listening.release());
        for (const auto& device : provider_->devices())
            for (const auto& stream : device->streams()) stream->attach(weak_from_this());
        // The sources hold the host weakly through attach, but this first accept holds it strongly
        // until it has run.
        auto self = shared_from_this();
        io_->async([self] { self->acceptMore(); });
        return std::nullopt;
    }

    // Removes the path first, so that no new client finds the socket, then waits for the I/O queue
    // to close what is open. The pending wait on the listener holds a strong reference to this
    // object; closing the listener ends that wait and breaks the cycle.
    void shutdown() {
        ::unlink(path_.c_str());
        auto self = shared_from_this();
        io_->sync([self] {
            boost::system::error_code ignored;
            self->listener_.close(ignored);
            // A copy, since drop erases from connections_.
            auto connections = self->connections_;
            for (auto& c : connections) self->drop(c);
        });
    }

    // --- StreamHost (any thread) ---

    void consume(Stream& stream, const std::shared_ptr<Client>& client, ConsumeCompletion completion) override {
        // Shared because the request may be held in several places at once: the queued call, the
        // waiting entry and the code answering it. The key is worked out here, on the caller's
        // thread, so the Stream reference need not outlive the call.
        auto once = std::make_shared<OnceCompletion>(std::move(completion));
        auto self = shared_from_this();
        io_->async([self, key = keyOf(stream), client, once] { self->consumeNow(key, client, once); });
    }

    void scheduledOutputChanged(Stream& stream, const ScheduledOutput& output) override {
        auto self = shared_from_this();
        io_->async([self, key = keyOf(stream), output] {
            // A send that fails drops its connection from the list: walk a copy.
            const auto connections = self->connections_;
            // Only connections that started the stream hear of it. A stream that describe did not
            // see has a key no connection can have started, so nothing is sent for it.
            for (const auto& c : connections) {
                if (!c->started.count(key)) continue;
                self->queuePacket(c, wire::Scheduled{key, output.sequenceNumber, output.hostTimeInNanoseconds}.encode());
            }
        });
    }

    void send(Stream& stream, std::shared_ptr<media::SampleBuffer> sample, Discontinuity discontinuity,
              std::uint64_t hostTimeInNanoseconds) override {
        auto self = shared_from_this();
        auto work = [self, key = keyOf(stream), sample = std::move(sample), discontinuity, hostTimeInNanoseconds] {
            self->sendNow(key, sample, discontinuity, hostTimeInNanoseconds);
        };
        // Already on the I/O queue the frame goes out at once, without another trip through the
        // queue; from elsewhere the closure keeps the sample alive until its turn.
        if (io_->isCurrent()) {
            work();
        } else {
            io_->async(std::move(work));
        }
    }

private:
    struct StreamInfo {
        // Keeps the stream alive, so the raw address used as its key in keys_ cannot be reused by
        // another one.
        std::shared_ptr<Stream> stream;
        // Between 1 and wire::Description::maxSinkCapacity. The device side is told the same
        // number that receiveSample enforces.
        std::uint32_t sinkCapacity = 1;
        // What the stream's formats describe: a sink takes frames of these alone.
        std::vector<std::shared_ptr<const media::VideoFormatDescription>> formats;

        // Size and pixel format must both match one and the same format. With no formats at all,
        // each frame is refused.
        bool allows(const wire::FrameInfo& frame) const {
            return std::any_of(formats.begin(), formats.end(), [&](const auto& format) {
                return format->dimensions() == media::VideoFormatDescription::Dimensions{frame.width, frame.height} &&
                       format->codecType() == frame.pixelFormat;
            });
        }
    };

    // Snapshot of the provider's devices as the device side sees them.
    void describe() {
        // Streams are numbered by their position: the second stream of the first device is {0, 1}.
        // The device side names streams by the same positions, so the order of description.devices
        // must stay that of the loops.
        wire::Description description;
        const auto devices = provider_->devices();
        for (std::uint32_t d = 0; d < devices.size(); ++d) {
            const auto streams = devices[d]->streams();
            auto& device = description.devices.emplace_back();
            device.name = devices[d]->localizedName();
            device.deviceID = devices[d]->deviceID();
            for (std::uint32_t s = 0; s < streams.size(); ++s) {
                StreamInfo info{streams[s], 1, {}};
                std::shared_ptr<const media::VideoFormatDescription> format;
                media::Time duration;
                if (auto source = streams[s]->source()) {
                    // Fills the locals by reference, so it has to finish before the loop goes on:
                    // it is run in place or with sync, not async.
                    auto ask = [&] {
                        auto formats = source->formats();
                        // Only the first format is described to the device side, while every valid
                        // one goes into info.formats for checking incoming frames. If the first is
                        // null, the description carries zeros for codec and size.
                        if (!formats.empty() && formats[0]) {
                            format = formats[0]->formatDescription();
                            duration = formats[0]->minFrameDuration();
                        }
                        for (const auto& f : formats) {
                            if (f && f->formatDescription()) info.formats.push_back(f->formatDescription());
                        }
                        OptionalError error;
                        auto answer = source->streamProperties({property::streamSinkBufferQueueSize}, error);
                        // A source that gives no size, or one of zero or less, leaves the capacity
                        // at 1; a size above the maximum is cut down to it.
                        if (answer.sinkBufferQueueSize && *answer.sinkBufferQueueSize > 0)
                            info.sinkCapacity =
                                std::min(*answer.sinkBufferQueueSize, wire::Description::maxSinkCapacity);
                    };
                    // Decides between a direct call and a wait: sync is kept for callers outside
                    // the provider's queue, so that the queue does not wait for itself.
                    if (provider_->queue()->isCurrent()) {
                        ask();
                    } else {
                        provider_->queue()->sync(ask);
                    }
                }
                device.streams.push_back({streams[s]->localizedName(), streams[s]->streamID(),
                                          static_cast<std::uint32_t>(streams[s]->direction()),
                                          format ? format->codecType() : 0u, format ? format->dimensions().width : 0,
                                          format ? format->dimensions().height : 0, duration, info.sinkCapacity});
                keys_[streams[s].get()] = {d, s};
                streams_[{d, s}] = info;
            }
        }
        // Encoded once; each accepted client is sent a copy of the same bytes.
        description_ = description.encode().bytes;
    }

    StreamKey keyOf(Stream& stream) const {
        auto k = keys_.find(&stream);
        // An unknown stream gets a key that is in neither streams_ nor a connection's started set,
        // so work queued for it comes to nothing instead of failing.
        return k == keys_.end() ? StreamKey{UINT32_MAX, UINT32_MAX} : k->second;
    }

    void acceptMore() {
        io_->assertCurrent();
        // The retry set by acceptBackoff may fire after shutdown has closed the listener.
        if (!listener_.is_open()) return;
        // Takes connections until the kernel has no more (EAGAIN), which relies on the listening
        // socket being non-blocking. Each continue after a successful accept closes the new
        // descriptor, as fd goes out of scope.
        for (;;) {
            UniqueFd fd(::accept4(listener_.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!fd.valid()) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                // Out of descriptors (or memory): the connection waits in the backlog, and the
                // listener, still readable, would wake us at once, so wait a while instead.
                io_->after(acceptBackoff, weakCall(weak_from_this(), &ServiceCore::acceptMore));
                return;
            }
            ucred credentials{};
            socklen_t length = sizeof credentials;
            if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) continue;
            if (credentials.uid != ::geteuid()) continue;  // another user's process: closed unanswered
            const auto held = std::count_if(connections_.begin(), connections_.end(),
                                            [&](const auto& c) { return c->connector == credentials.pid; });
            // Dropped connections are no longer in the list, so only open ones count: with 8 held,
            // the ninth is closed.
            if (static_cast<std::size_t>(held) >= maxConnectionsPerPeer) continue;
            auto connection = std::make_shared<Connection>();
            connection->peer = std::make_shared<wire::Peer>(io_->context(), std::move(fd));
            connection->number = ++connectionCount_;
            connection->connector = credentials.pid;
            // Listed before the peer starts, so that a drop coming from its handlers finds the
            // connection here to remove.
            connections_.push_back(connection);
            connection->peer->startFor(weak_from_this(), std::weak_ptr<Connection>(connection), &ServiceCore::handle,
                                       &ServiceCore::drop);
            std::weak_ptr<ServiceCore> weak = weak_from_this();
            // Holds both sides weakly, so the timer does not prolong the life of a connection that
            // ended earlier. One that has greeted is left alone.
            io_->after(helloTimeout, [weak, weakConnection = std::weak_ptr<Connection>(connection)] {
                auto self = weak.lock();
                auto c = weakConnection.lock();
                if (self && c && !c->greeted) self->drop(c);
            });
        }
        // One wait serves one wake-up; acceptMore arms it again after emptying the backlog.
        // Cancelled by close, it comes back with an error and the chain ends.
        auto self = shared_from_this();
        listener_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                             [self](const boost::system::error_code& error) {
                                 if (!error) self->acceptMore();
                             });
    }

    // False: the peer broke the protocol and the connection ends.
    bool handle(const std::shared_ptr<Connection>& c, wire::Packet& packet) {
        if (!c->greeted) {
            // The first packet must be a hello equal to the default one; anything else ends the
            // connection before a client is made for it.
            const auto hello = wire::Hello::decode(packet);
            if (!hello || *hello != wire::Hello{}) return false;
            identify(*c, packet.sender);
            // Set only after identify has made the client: drop takes greeted to mean that there
            // is a client to disconnect from the source.
            c->greeted = true;
            connect(c);
            return true;
        }
        // Whoever else holds the socket (a child forked after the connect, a process that took
        // over the pid) is not the process that was signed.
        if (c->feeder && (!packet.sender || packet.sender->uid != ::geteuid() || packet.sender->pid != c->feeder->pid ||
                          linux::Process::of(packet.sender->pid) != c->feeder))
            return false;
        switch (wire::typeOf(packet).value_or(wire::Type{})) {
        case wire::Type::start:
        case wire::Type::stop: {
            const auto request = wire::StreamRequest::decode(packet);
            if (!request) return false;
            // A well-formed request for an unknown stream is answered with an error and the
            // connection goes on; a malformed one ends it. Past this check startStream may index
            // streams_ without adding an entry.
            if (!streams_.count(request->stream)) {
                reply(c, request->request, kHardwareBadStreamError);
            } else if (request->start) {
                startStream(c, request->request, request->stream);
            } else {
                stopStream(c, request->request, request->stream);
            }
            return true;
        }
        case wire::Type::sample: return receiveSample(c, packet);
        case wire::Type::release: return c->peer->receiveRelease(packet);
        default: return false;
        }
    }

    // The connection is the greeter's: signed when the process that sent the hello is signed now
    // and sent nothing more before it was looked at (what a process sent before it became the
    // application, by exec, is not the application's).
    void identify(Connection& c, const std::optional<wire::Sender>& sender) {
        // Stays empty unless all checks pass. The client is made all the same, without an
        // identifier, and the source decides in authorizedToStartStream what it may do.
        std::optional<std::string> identifier;
        pid_t pid = 0;
        if (sender && sender->uid == ::geteuid()) {
            pid = sender->pid;
            // Looked up on both sides of the check: if the pid changed hands or the process became
            // another program meanwhile, the two differ and the verdict is not applied.
            const auto before = linux::Process::of(pid);
            const auto verdict = signing_.check(pid, sender->uid);
            const auto after = linux::Process::of(pid);
            c.refusal = verdict.refusal;
            if (verdict.identifier && before && before == after && !wire::pending(c.peer->fd())) {
                identifier = verdict.identifier;
                c.feeder = before;
            } else if (verdict.identifier) {
                // The check itself passed but the process could not be tied to it, so there is no
                // specific reason to report and refusedStatus gives the general one.
                c.refusal = linux::SigningAuthority::Refusal::unknown;
            }
        }
        c.client = std::make_shared<Client>("client-" + std::to_string(c.number), std::move(identifier), pid);
    }

    // What a refused sink start answers: why, when the application's own executable was refused.
    static Status refusedStatus(linux::SigningAuthority::Refusal refusal) {
        switch (refusal) {
        case linux::SigningAuthority::Refusal::writable: return kHardwareRefusedWritableError;
        case linux::SigningAuthority::Refusal::traced: return kHardwareRefusedTracedError;
        case linux::SigningAuthority::Refusal::loader: return kHardwareRefusedLoaderError;
        default: return kHardwareIllegalOperationError;
        }
    }

    // Asks the source on the provider's queue and answers on the I/O queue: with the description
    // when accepted, by dropping the connection when refused. No error packet is sent for a
    // refusal.
    void connect(const std::shared_ptr<Connection>& c) {
        auto self = shared_from_this();
        provider_->queue()->async([self, c] {
            auto source = self->provider_->source();
            OptionalError refused = source ? source->connectClient(c->client) : serviceError(2, "No provider.");
            self->io_->async([self, c, refused] {
                if (c->closed) return;
                if (refused) return self->drop(c);
                self->queuePacket(c, wire::Packet{self->description_, {}, {}});
            });
        });
    }

    void reply(const std::shared_ptr<Connection>& c, std::uint32_t request, Status status) {
        queuePacket(c, wire::Reply{request, status}.encode());
    }

    void startStream(const std::shared_ptr<Connection>& c, std::uint32_t request, StreamKey key) {
        // A repeated start succeeds without asking the source again or counting the connection
        // twice.
        if (c->started.count(key)) return reply(c, request, kHardwareNoError);
        auto self = shared_from_this();
        auto stream = streams_[key].stream;
        provider_->queue()->async([self, c, request, key, stream] {
            // Counted on the provider's queue: the source starts with the first client and stops
            // with the last; a sink is fed by one client at a time.
            Status status = kHardwareNoError;
            auto source = stream->source();
            // Holds the numbers of the connections using the stream. Read and changed on this
            // queue alone, so the test for empty and the insert below are not split by another
            // start or leave.
            auto& users = self->users_[key];
            const bool sink = stream->direction() == Stream::Direction::sink;
            if (!source) {
                status = kHardwareNotRunningError;
            } else if (sink && !users.empty()) {
                status = kHardwareIllegalOperationError;
            } else if (!source->authorizedToStartStream(c->client)) {
                // Authorization is asked of every new user, even when the stream already runs for
                // others.
                status = refusedStatus(c->refusal);
            } else if (users.empty()) {
                // Only the first user starts the source. If that fails the number is not inserted,
                // so the next attempt tries again.
                if (auto error = source->startStream()) status = kHardwareUnspecifiedError;
            }
            if (status == kHardwareNoError) users.insert(c->number);
            self->io_->async([self, c, request, key, status] {
                if (c->closed) {
                    // The connection ended while the source was starting. drop could not leave a
                    // stream missing from started, so it is left here; otherwise the source would
                    // run on with no client.
                    if (status == kHardwareNoError) self->leave(c, key);
                    return;
                }
                if (status == kHardwareNoError) c->started.insert(key);
                self->reply(c, request, status);
            });
        });
    }

    // Stopping a stream that is not started also answers with success and changes nothing. Buffers
    // not consumed yet are discarded.
    void stopStream(const std::shared_ptr<Connection>& c, std::uint32_t request, StreamKey key) {
        if (c->started.erase(key)) {
            c->pending.erase(key);
            answerWaiting(c, key);
            leave(c, key);
        }
        reply(c, request, kHardwareNoError);
    }

    // The connection no longer uses the stream; the last one out stops it.
    void leave(const std::shared_ptr<Connection>& c, StreamKey key) {
        auto self = shared_from_this();
        auto stream = streams_[key].stream;
        // Carries the number rather than the connection, so the entry can be removed after the
        // connection is gone.
        provider_->queue()->async([self, number = c->number, key, stream] {
            auto& users = self->users_[key];
            // With users {3, 7}, 3 leaving gives {7} and the source runs on; 7 leaving empties the
            // set and stops it. A number that is not in the set changes nothing, so a repeated
            // leave cannot stop the source twice.
            if (!users.erase(number) || !users.empty()) return;
            if (auto source = stream->source()) source->stopStream();
        });
    }

    // Takes one frame for a sink. Each false here ends the connection: the client was told the
    // stream's direction, format and capacity, so a frame that breaks them is a protocol
    // violation.
    bool receiveSample(const std::shared_ptr<Connection>& c, wire::Packet& packet) {
        const auto decoded = wire::Sample::decode(packet);
        if (!decoded) return false;
        const StreamKey key = decoded->stream;
        const auto sequence = decoded->sequence;
        const auto& info = decoded->frame;
        auto s = streams_.find(key);
        if (s == streams_.end() || s->second.stream->direction() != Stream::Direction::sink || !c->started.count(key)) return false;
        // Checked before memoryFor, so a frame of the wrong shape does not get its memory adopted.
        if (!s->second.allows(info)) return false;

        auto memory = c->peer->memoryFor(info.surface, packet);
        if (!memory) return false;
        auto sample = info.sampleIn(std::move(memory));
        if (!sample) return false;
        auto& queue = c->pending[key];
        // A buffer counts in the client's queue until consumed: more than its capacity is a lie.
        if (queue.size() >= s->second.sinkCapacity) return false;
        // With a capacity of 2, a third frame arriving while two are pending has already been
        // refused above.
        queue.push_back({sequence, std::move(sample)});
        if (c->waiting.count(key)) {
            auto waiting = std::move(c->waiting[key].completion);
            // Taken off the list before consumeNow, so that the hold timer finds no entry and
            // cannot answer the same request with nothing.
            c->waiting.erase(key);
            consumeNow(key, c->client, waiting);
        }
        return true;
    }

    // Gives the client's oldest pending buffer to the completion and reports it with Consumed, or
    // holds the request for up to heldConsume when there is none. Runs on the I/O queue, from
    // consume or from receiveSample when a buffer arrives for a waiter.
    void consumeNow(StreamKey key, const std::shared_ptr<Client>& client, const std::shared_ptr<OnceCompletion>& completion) {
        std::shared_ptr<Connection> c;
        // Clients are compared by identity: each connection has its own Client object, and one
        // that has not greeted has none.
        for (auto& candidate : connections_)
            if (candidate->client == client) c = candidate;
        if (!c) return (*completion)(nullptr, 0, false, serviceError(3, "The client is gone."));
        auto p = c->pending.find(key);
        if (p == c->pending.end() || p->second.empty()) {
            // Held until the client's next buffer arrives, so that it goes on at once; answered
            // with none after a while, or when the client stops the stream or leaves.
            if (c->waiting.count(key) || !c->started.count(key))
                return (*completion)(nullptr, 0, false, std::nullopt);
            const auto id = ++waitCount_;
            c->waiting[key] = {id, completion};
            std::weak_ptr<ServiceCore> weak = weak_from_this();
            std::weak_ptr<Connection> weakConnection = c;
            io_->after(heldConsume, [weak, weakConnection, key, id] {
                auto self = weak.lock();
                auto c = weakConnection.lock();
                if (!self || !c) return;
                auto w = c->waiting.find(key);
                // Acts only if the same request still waits; see Waiting::id.
                if (w != c->waiting.end() && w->second.id == id) self->answerWaiting(c, key);
            });
            return;
        }
        Pending next = std::move(p->second.front());
        p->second.pop_front();
        queuePacket(c, wire::Consumed{key, next.sequence}.encode());
        (*completion)(std::move(next.sample), next.sequence, !p->second.empty(), std::nullopt);
    }

    void answerWaiting(const std::shared_ptr<Connection>& c, StreamKey key) {
        auto w = c->waiting.find(key);
        if (w == c->waiting.end()) return;
        // Moved out and erased before it is called, so the map no longer holds the entry while the
        // completion runs.
        auto completion = std::move(w->second.completion);
        c->waiting.erase(w);
        (*completion)(nullptr, 0, false, std::nullopt);
    }

    // Relays one frame to each connection that started the stream. The sample must carry an image
    // buffer, whose memory is passed instead of a copy of the pixels.
    void sendNow(StreamKey key, const std::shared_ptr<media::SampleBuffer>& sample, Discontinuity discontinuity,
                 std::uint64_t hostTimeInNanoseconds) {
        const auto& memory = sample->imageBuffer()->memory();
        // A send that fails drops its connection from the list: walk a copy.
        const auto connections = connections_;
        for (const auto& c : connections) {
            if (c->closed || !c->started.count(key)) continue;
            c->peer->releaseForgotten();
            // A viewer that does not keep up loses frames, never the relay its pace.
            if (c->peer->backlog() > 2) continue;
            // Frames go out while the backlog is 0, 1 or 2; at 3 this one is skipped for that
            // viewer and the others still get it.
            auto packet = wire::Frame{key, hostTimeInNanoseconds, discontinuity, wire::FrameInfo::of(*sample)}.encode();
            // The packet names the memory by id, so it is of use only if the viewer knows that
            // memory or receives its descriptor with it; failing that, the frame is skipped.
            if (!c->peer->attachIfNew(packet, memory)) continue;
            c->peer->send(std::move(packet));
        }
    }

    void queuePacket(const std::shared_ptr<Connection>& c, wire::Packet packet) {
        // Answers coming back from the provider's queue may find the connection already closed;
        // they are discarded here.
        if (!c->closed) c->peer->send(std::move(packet));
    }

    // Ends a connection: its streams are left as if stopped, its memories let go.
    void drop(const std::shared_ptr<Connection>& c) {
        // The hello timeout, a broken socket, a refused client and shutdown can all lead here, so
        // later calls must do nothing. The flag is set before the rest, which makes queuePacket
        // quiet from then on.
        if (c->closed) return;
        c->closed = true;
        c->peer->close();
        for (const auto& key : c->started) leave(c, key);
        c->started.clear();
        c->pending.clear();
        while (!c->waiting.empty()) answerWaiting(c, c->waiting.begin()->first);
        // The caller passes a handle of its own, not an element of connections_: erasing shifts
        // the elements, and c is used again below.
        std::erase(connections_, c);
        // Without a hello there was no client, so the source has nothing to be told.
        if (c->greeted) {
            auto self = shared_from_this();
            provider_->queue()->async([self, client = c->client] {
                if (auto source = self->provider_->source()) source->disconnectClient(client);
            });
        }
    }

    std::shared_ptr<Provider> provider_;
    std::string path_;
    // Declared before listener_, which is built on its context: members are built in this order
    // and destroyed in reverse, so the context outlasts the socket.
    std::shared_ptr<dispatch::AsioQueue> io_;
    boost::asio::posix::stream_descriptor listener_;
    linux::SigningAuthority signing_;
    std::vector<std::uint8_t> description_;
    std::map<const Stream*, StreamKey> keys_;
    std::map<StreamKey, StreamInfo> streams_;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::uint64_t connectionCount_ = 0;
    std::uint64_t waitCount_ = 0;
    std::map<StreamKey, std::set<std::uint64_t>> users_;  // on the provider's queue
};

// Ties the service's life to the handle the caller holds. Queued work can keep the core alive a
// little longer, so the stop is an explicit shutdown and does not wait for the core's destructor.
class LinuxService : public Service {
public:
    explicit LinuxService(std::shared_ptr<ServiceCore> core) : core_(std::move(core)) {}
    ~LinuxService() override { core_->shutdown(); }

private:
    std::shared_ptr<ServiceCore> core_;
};

// A socket path of our own: the folder is ours alone, and a live socket there means another
// instance runs.
OptionalError listen(const std::string& folder, const std::string& path, UniqueFd& listening) {
    // A folder that already exists is fine here; whether it is fit for use is decided by the lstat
    // that follows.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return serviceError(4, "Cannot create " + folder + ": " + std::strerror(errno));
    struct stat st {};
    // lstat does not follow links, so a symbolic link fails the directory test. The mask covers
    // group and others: 0700 passes, 0750 leaves 050 and is refused.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0)
        return serviceError(5, folder + " is not a private folder of this user.");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero needs room too: with Linux's 108 bytes, a path of 107 characters fits
    // and one of 108 does not.
    if (path.size() >= sizeof address.sun_path) return serviceError(6, "The socket path is too long.");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    UniqueFd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    // Only a live listener accepts the connect. A socket file left behind by an ended process
    // refuses it, and must then be removed because bind fails on an existing path.
    if (probe.valid() && ::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return serviceError(7, "Another instance of the extension is running.");
    ::unlink(path.c_str());

    // Non-blocking for the accept loop, and SEQPACKET so that each packet keeps its boundaries.
    // From here until the listen succeeds, an error return closes the descriptor through fd.
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return serviceError(8, std::string("socket: ") + std::strerror(errno));
    // Every packet says which process sent it: the sink takes frames from the signed one alone.
    if (!wire::passCredentials(fd.get())) return serviceError(13, std::string("SO_PASSCRED: ") + std::strerror(errno));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 16) != 0)
        return serviceError(9, "Cannot listen on " + path + ": " + std::strerror(errno));
    ::chmod(path.c_str(), 0600);
    // Handed over only on success, so the caller's descriptor is untouched on every error path.
    listening = std::move(fd);
    return std::nullopt;
}

}  // namespace

// Returns the running service, or null with the reason in error. Destroying the returned object
// stops the service.
std::unique_ptr<Service> startService(std::shared_ptr<Provider> provider, const ServiceInfo& info,
                                      OptionalError& error) {
    if (!provider) {
        error = serviceError(10, "No provider.");
        return nullptr;
    }
    const auto folder = wire::socketDirectory();
    if (!folder) {
        error = serviceError(11, "XDG_RUNTIME_DIR is not set.");
        return nullptr;
    }
    // The identifier becomes a file name in the socket folder: empty would name no extension, and
    // a slash would lead into another folder.
    if (info.bundleIdentifier.empty() || info.bundleIdentifier.find('/') != std::string::npos) {
        error = serviceError(12, "The bundle identifier cannot name a socket.");
        return nullptr;
    }
    // For example, "com.example.cam" gives "com.example.cam.sock" in that folder.
    const std::string path = *folder + "/" + info.bundleIdentifier + ".sock";
    UniqueFd listening;
    // The assignment also clears an error left over from before, since success is an empty value.
    if ((error = listen(*folder, path, listening))) return nullptr;
    auto core = std::make_shared<ServiceCore>(std::move(provider), path);
    // Clients may connect as soon as listen has returned; they wait in the kernel's backlog until
    // the core has described the devices and begins to accept.
    if ((error = core->start(std::move(listening)))) return nullptr;
    return std::make_unique<LinuxService>(std::move(core));
}

}  // namespace platform::camio
