// quillory-camera-hostile (tests only): a program of the same user that tries to feed "Quillory
// Camera" through a connection the application's own process made, as the kernel saw it.
//   quillory-camera-hostile MODE APP EXTENSION_PID
// With the extension stopped (SIGSTOP) so that it looks only once the application runs, a process
// connects, greets, forks a child that keeps the socket, and execs APP --idle under its own pid.
// The child continues the extension, then, by MODE:
//   fork     it sends the sink's start and magenta frames itself
//   queued   the connector sent the sink's start before its exec; the child reads the answer
//   reused   it ends the application and sends from a new process given the application's pid
//   nobody   a process of it that became the user nobody sends
// Prints one line: "closed" (the extension ended the connection), "refused <status>", or
// "started" and, after two seconds of frames, "fed <n>"; "skipped <why>" when this machine cannot
// stage the case.
#include "platform/camio/linux/Wire.h"
#include "platform/media/HostClock.h"
#include "platform/media/PixelBufferPool.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace media = platform::media;
namespace wire = platform::camio::wire;
using namespace std::chrono_literals;

namespace {

const wire::StreamIndex sink{0, 1};
constexpr std::uint32_t startRequest = 1;

int connectToCamera() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime) return -1;
    const std::string path = std::string(runtime) + "/camio/com.norvash.pellux.mac.camera.sock";
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    return fd;
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The next packet within `timeout`; none when the connection closed (or nothing came).
enum class Read { packet, closed, silent };
Read next(int fd, wire::Packet& packet, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return Read::silent;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        switch (wire::receive(fd, packet)) {
        case wire::ReceiveResult::packet: return Read::packet;
        case wire::ReceiveResult::wouldBlock: continue;
        default: return Read::closed;
        }
    }
}

std::string executableOf(pid_t pid) {
    char path[PATH_MAX];
    const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), path, sizeof path);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// Reads the answer to the sink's start and, when it is yes, feeds magenta for two seconds, each
// frame once the last left the sink's queue.
void startAndFeed(int fd, bool sendStart) {
    if (sendStart && wire::send(fd, wire::StreamRequest{true, startRequest, sink}.encode()) != 1) return say("closed");
    wire::Packet packet;
    for (;;) {
        const auto read = next(fd, packet, 3s);
        if (read == Read::closed) return say("closed");
        if (read == Read::silent) return say("silent");
        const auto reply = wire::Reply::decode(packet);
        if (!reply || reply->request != startRequest) continue;
        if (reply->status != 0) return say("refused " + std::to_string(reply->status));
        break;
    }
    say("started");
    auto pool = media::PixelBufferPool::create({1280, 720, media::PixelBuffer::formatType32BGRA});
    auto buffer = pool->createPixelBuffer({}).buffer;
    buffer->lockBaseAddress(media::PixelBuffer::LockFlags::readWrite);
    for (std::size_t i = 0; i < buffer->dataSize(); i += 4) {
        std::uint8_t* p = buffer->baseAddress() + i;
        p[0] = 0xFF, p[1] = 0x00, p[2] = 0xFF, p[3] = 0xFF;
    }
    buffer->unlockBaseAddress(media::PixelBuffer::LockFlags::readWrite);
    const auto clock = media::systemHostClock();
    int fed = 0;
    const auto until = std::chrono::steady_clock::now() + 2s;
    for (std::uint64_t sequence = 0; std::chrono::steady_clock::now() < until; ++sequence) {
        const media::SampleTimingInfo timing{media::Time::invalid(), clock->time(), media::Time::invalid()};
        auto format = media::VideoFormatDescription::createForImageBuffer(*buffer);
        auto sample = media::SampleBuffer::createReadyWithImageBuffer(buffer, format, timing);
        auto frame = wire::Sample{sink, sequence, wire::FrameInfo::of(*sample)}.encode();
        if (sequence == 0) frame.fd = buffer->memory()->openReadOnly();
        if (wire::send(fd, frame) != 1) return say("closed");
        for (bool consumed = false; !consumed;) {
            const auto read = next(fd, packet, 2s);
            if (read != Read::packet) return say(read == Read::closed ? "closed" : "silent");
            consumed = wire::typeOf(packet) == wire::Type::consumed;
        }
        ++fed;
    }
    say("fed " + std::to_string(fed));
}

// Forks a process given `pid`, through the pid the kernel hands out next: 0 in it, and in the
// caller `pid` once it has ended; none when this process may not choose the pid.
std::optional<pid_t> forkAs(pid_t pid) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        {
            std::ofstream last("/proc/sys/kernel/ns_last_pid");
            if (!(last << pid - 1 << std::flush)) return std::nullopt;
        }
        const pid_t child = ::fork();
        if (child == 0) {
            if (::getpid() == pid) return 0;
            _exit(0);
        }
        ::waitpid(child, nullptr, 0);
        if (child == pid) return pid;
    }
    return std::nullopt;
}

int attack(const std::string& mode, int fd, pid_t connector, const std::string& app, pid_t extension) {
    // Until the connector runs the application: then the extension may look.
    for (int i = 0; i < 500 && executableOf(connector) != app; ++i) std::this_thread::sleep_for(10ms);
    if (executableOf(connector) != app) {
        say("skipped the application did not start");
        return 0;
    }
    ::kill(extension, SIGCONT);
    wire::Packet description;
    if (next(fd, description, 3s) != Read::packet || !wire::Description::decode(description)) {
        say("closed");
        return 0;
    }
    if (mode == "fork") {
        startAndFeed(fd, true);
    } else if (mode == "queued") {
        startAndFeed(fd, false);
    } else if (mode == "reused") {
        // Some time after the application began, as it is for any process given its pid later (a
        // start time counts in hundredths of a second).
        std::this_thread::sleep_for(50ms);
        ::kill(connector, SIGKILL);
        for (int i = 0; i < 500 && ::kill(connector, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
        const auto as = forkAs(connector);
        if (!as) {
            say("skipped this process may not choose a pid");
        } else if (*as == 0) {
            startAndFeed(fd, true);
            _exit(0);
        }
    } else if (mode == "nobody") {
        if (::setuid(65534) != 0) {
            say("skipped only root can become nobody");
            return 0;
        }
        startAndFeed(fd, true);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 64;
    const std::string mode = argv[1];
    char app[PATH_MAX];
    if (!::realpath(argv[2], app)) return 64;
    const pid_t extension = static_cast<pid_t>(std::atol(argv[3]));
    // Whatever ends up orphaned (the child once the application has gone) is ours to reap.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    int done[2];
    if (::pipe2(done, O_CLOEXEC) != 0) return 1;

    ::kill(extension, SIGSTOP);
    const pid_t connector = ::fork();
    if (connector == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int fd = connectToCamera();
        if (fd < 0 || wire::send(fd, wire::Hello{}.encode()) != 1) _exit(1);
        if (mode == "queued") wire::send(fd, wire::StreamRequest{true, startRequest, sink}.encode());
        // The child outlives the application in one mode: it ends by itself, every wait bounded.
        if (::fork() == 0) {
            ::close(done[0]);
            _exit(attack(mode, fd, ::getppid(), app, extension));
        }
        // The application, with the socket left to the child; its end of `done` closes here.
        ::execl(app, app, "--idle", static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(done[1]);
    // Until every process that holds the write end has ended, reaping the connector should it end.
    for (char byte;;) {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        pollfd p{done[0], POLLIN, 0};
        if (::poll(&p, 1, 20) > 0 && ::read(done[0], &byte, 1) <= 0) break;
    }
    ::kill(extension, SIGCONT);
    ::kill(connector, SIGKILL);
    while (::wait(nullptr) > 0 || errno == EINTR) {
    }
    return 0;
}
