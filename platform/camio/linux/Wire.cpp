#include "platform/camio/linux/Wire.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace platform::camio::wire {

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
        header->cmsg_len = CMSG_LEN(sizeof(int));
        const int fd = packet.fd.get();
        std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    }
    for (;;) {
        const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) return 1;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

ReceiveResult receive(int socket, Packet& packet) {
    packet.bytes.resize(maxPacket + 1);
    iovec io{packet.bytes.data(), packet.bytes.size()};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)]{};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t received;
    do {
        received = ::recvmsg(socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (received < 0 && errno == EINTR);
    if (received < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? ReceiveResult::wouldBlock : ReceiveResult::closed;
    if (received == 0) return ReceiveResult::closed;

    // Take ownership of every descriptor first, so that none leaks whatever else is wrong.
    std::vector<media::UniqueFd> fds;
    bool strange = false;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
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
    if (strange || fds.size() > 1 || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) ||
        static_cast<std::size_t>(received) > maxPacket || received < 4)
        return ReceiveResult::malformed;
    packet.bytes.resize(static_cast<std::size_t>(received));
    packet.fd = fds.empty() ? media::UniqueFd() : std::move(fds.front());
    return ReceiveResult::packet;
}

std::optional<std::string> socketDirectory() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return std::nullopt;
    return std::string(runtime) + "/camio";
}

}  // namespace platform::camio::wire
