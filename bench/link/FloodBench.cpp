// What a flooding tablet costs the app: a tablet on loopback sends pings (and reads the pongs),
// or small text messages, as fast as it can while the link is connected and idle. Prints, per
// flood, the share of one core the app's threads used (the tablet's own threads left out), what
// the tablet managed to send and how many pongs it got back. Usage: flood_bench [seconds].
#include "Sender.h"

#include "HostileTablet.h"
#include "platform/dispatch/testing/ManualQueue.h"
#include "platform/net/linux/BeastConnection.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

using namespace std::chrono_literals;
using quillory::test::HostileTablet;

namespace {

// CPU seconds used so far by the app's threads: the main thread and the queues ("quillory.…");
// the tablet's threads are neither.
double appCpuSeconds() {
    double seconds = 0;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const std::string self = std::to_string(::getpid());
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return 0;
    while (auto* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const std::string dir = std::string("/proc/self/task/") + entry->d_name;
        std::string comm;
        std::getline(std::ifstream(dir + "/comm"), comm);
        if (entry->d_name != self && comm.rfind("quillory", 0) != 0) continue;
        std::string stat;
        std::getline(std::ifstream(dir + "/stat"), stat);
        // Fields after the parenthesised name: state is the 3rd field, utime the 14th, stime the 15th.
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int n = 3; n <= 15 && rest >> field; ++n) {
            if (n == 14) utime = std::stoull(field);
            if (n == 15) stime = std::stoull(field);
        }
        seconds += static_cast<double>(utime + stime) / tick;
    }
    ::closedir(tasks);
    return seconds;
}

void run(const char* what, const std::string& frame, double seconds) {
    HostileTablet tablet([frame](HostileTablet::Socket& socket, HostileTablet& tablet) {
        if (HostileTablet::acceptWebSocket(socket)) tablet.floodReading(socket, frame);
    });
    auto main = std::make_shared<platform::dispatch::testing::ManualQueue>();
    auto sender = Sender::make(main, platform::net::makeBeastConnectionFactory());
    bool connected = false;
    sender->onState = [&](Sender::State state) { connected = state == Sender::State::connected(); };
    sender->start(tablet.address(), "Bench");
    if (!main->runUntil([&] { return connected; }, 10s)) {
        std::fprintf(stderr, "flood bench: no connection to the tablet\n");
        std::exit(1);
    }
    // The first second is the kernel's buffers filling; the figures are for the steady flood after it.
    main->runUntil([] { return false; }, 1s);
    const auto written = tablet.bytesWritten();
    const auto answered = tablet.pongsReceived();
    const double cpu = appCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    main->runUntil([] { return false; }, std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double used = appCpuSeconds() - cpu;
    std::printf("%-28s app CPU %5.1f %% of a core, tablet sent %8.1f KB/s, pongs back %8.0f /s, still %s\n", what,
                100 * used / wall, static_cast<double>(tablet.bytesWritten() - written) / 1024 / wall,
                static_cast<double>(tablet.pongsReceived() - answered) / wall,
                connected ? "connected" : "not connected");
    sender->stop();
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
    // Unmasked, as frames from a server are: a ping and a text message "{}", both final.
    run("ping flood (reads pongs)", std::string("\x89\x00", 2), seconds);
    run("text flood", std::string("\x81\x02{}", 4), seconds);
    return 0;
}
