/*
 * Finds the sockets in a folder and gets the listening ones to describe themselves, without
 * letting a silent one hold up the rest. listSockets yields the candidate paths; probeAll connects
 * to a batch, greets each and polls the batch together, handing back the open descriptor along
 * with the first packet received on it. The two share no state, and the work runs on the calling
 * thread.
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
#include <optional>

namespace platform::camio::deviceside {

namespace {

using namespace std::chrono_literals;

// How long a socket that took the greeting may take to describe itself.
constexpr auto discoveryBound = 1s;

// Gives back an empty descriptor when the path does not fit with its closing zero, the connection
// fails or the greeting cannot be sent. The socket is non-blocking, so a listener with a full
// backlog fails here instead of stalling the batch.
UniqueFd connectAndGreet(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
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
        std::size_t entries = 0;
        while (dirent* entry = ::readdir(dir)) {
            // Counts whatever lies in the folder, "." and ".." included: with most = 3, a fourth
            // entry ends the loop unexamined.
            if (++entries > most) break;
            const std::string name = entry->d_name;
            if (name.size() > 5 && name.ends_with(".sock")) paths.push_back(folder + "/" + name);
        }
        ::closedir(dir);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::vector<Probe> probeAll(const std::vector<std::string>& paths, std::size_t atOnce) {
    struct Running {
        std::size_t index;  // in `paths`
        Probe probe;
        std::chrono::steady_clock::time_point deadline;
    };
    std::vector<std::optional<Probe>> answers(paths.size());
    std::vector<Running> running;
    std::size_t next = 0;
    for (;;) {
        // Greet the next ones while there is room: one that cannot be reached leaves it at once.
        while (running.size() < std::max<std::size_t>(atOnce, 1) && next < paths.size()) {
            const std::size_t index = next++;
            if (UniqueFd fd = connectAndGreet(paths[index]); fd.valid())
                running.push_back(
                    {index, {paths[index], std::move(fd), {}}, std::chrono::steady_clock::now() + discoveryBound});
        }
        if (running.empty()) break;
        auto soonest = running.front().deadline;
        std::vector<pollfd> waiting;
        for (const auto& r : running) {
            waiting.push_back({r.probe.fd.get(), POLLIN, 0});
            soonest = std::min(soonest, r.deadline);
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(soonest - std::chrono::steady_clock::now());
        // The cast drops fractions of a millisecond, so one is added: with 0.4 ms left, 0 + 1
        // waits 1 ms instead of spinning on a zero timeout. After EINTR the revents are still 0,
        // and the pass merely checks deadlines.
        if (::poll(waiting.data(), waiting.size(), static_cast<int>(std::max(left, 0ms).count()) + 1) < 0 &&
            errno != EINTR)
            break;
        const auto now = std::chrono::steady_clock::now();
        std::vector<Running> still;
        for (std::size_t k = 0; k < running.size(); ++k) {
            auto& r = running[k];
            if (waiting[k].revents) {
                const auto result = wire::receive(r.probe.fd.get(), r.probe.description);
                if (result == wire::ReceiveResult::packet) {
                    // Stored by position in paths, so answers that arrive as 2, 0 are returned as
                    // 0, 2.
                    answers[r.index] = std::move(r.probe);
                    continue;
                }
                if (result != wire::ReceiveResult::wouldBlock) continue;  // closed or broken: done with it
            }
            if (now < r.deadline) still.push_back(std::move(r));  // else silent for its whole bound
        }
        running = std::move(still);
    }
    std::vector<Probe> found;
    for (auto& answer : answers)
        if (answer) found.push_back(std::move(*answer));
    return found;
}

}  // namespace platform::camio::deviceside
