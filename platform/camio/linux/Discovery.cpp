/*
 * Finds running extensions by their socket files and keeps those that answer a greeting.
 * listSockets gives a sorted, capped list of paths; probeAll greets each one, then waits for all
 * the answers together under a single deadline, so silent sockets do not add up their delays. Each
 * returned probe owns its open connection and the description received on it.
 */
#include "platform/camio/linux/Discovery.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace platform::camio::deviceside {

namespace {

using namespace std::chrono_literals;

// The whole lookup of new extensions, however many sockets the folder holds.
constexpr auto discoveryBound = 1s;

// Gives an invalid descriptor on any failure. The socket is non-blocking from the start, so a
// listener with a full backlog makes connect fail at once instead of stalling the lookup.
UniqueFd connectAndGreet(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy below includes the terminating zero, so a path exactly as long as sun_path is
    // refused too.
    if (path.size() >= sizeof address.sun_path) return {};
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    if (wire::send(fd.get(), wire::Hello{}.encode()) != 1) return {};
    return fd;
}

}  // namespace

std::vector<std::string> listSockets(const std::string& folder, std::size_t most) {
    std::vector<std::string> paths;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            // The length check skips a file named just ".sock" (5 characters); "a.sock" passes.
            if (name.size() > 5 && name.ends_with(".sock")) paths.push_back(folder + "/" + name);
        }
        ::closedir(dir);
    }
    std::sort(paths.begin(), paths.end());
    // readdir gives no fixed order, so sorting before the cut keeps the same first paths on each
    // call.
    if (paths.size() > most) paths.resize(most);
    return paths;
}

std::vector<Probe> probeAll(const std::vector<std::string>& paths) {
    std::vector<Probe> probes;
    for (const auto& path : paths) {
        if (UniqueFd fd = connectAndGreet(path); fd.valid()) probes.push_back({path, std::move(fd), {}});
    }
    std::vector<bool> answered(probes.size(), false);
    const auto deadline = std::chrono::steady_clock::now() + discoveryBound;
    for (;;) {
        std::vector<pollfd> waiting;
        // Maps a poll entry back to its probe: with three probes and the second already answered,
        // it holds 0 and 2.
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < probes.size(); ++i) {
            if (answered[i] || !probes[i].fd.valid()) continue;
            waiting.push_back({probes[i].fd.get(), POLLIN, 0});
            which.push_back(i);
        }
        // Worked out anew each round, so many small answers cannot stretch the total wait. Less
        // than a millisecond left rounds down to 0 and ends the loop.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (waiting.empty() || left <= 0ms) break;
        if (::poll(waiting.data(), waiting.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        for (std::size_t k = 0; k < waiting.size(); ++k) {
            if (!waiting[k].revents) continue;
            auto& probe = probes[which[k]];
            const auto result = wire::receive(probe.fd.get(), probe.description);
            if (result == wire::ReceiveResult::packet) {
                answered[which[k]] = true;
            } else if (result != wire::ReceiveResult::wouldBlock) {
                // Closing takes the probe out of the next round; a hung-up socket left in would
                // make poll return immediately again and again.
                probe.fd.reset();
            }
        }
    }
    std::vector<Probe> found;
    for (std::size_t i = 0; i < probes.size(); ++i)
        if (answered[i]) found.push_back(std::move(probes[i]));
    return found;
}

}  // namespace platform::camio::deviceside
