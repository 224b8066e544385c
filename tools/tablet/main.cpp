// quillory-tablet: a stand-in for the Quillory app on the iPad, so that people and tests can run
// the Mac side without one. See --help.
#include "QrCode.h"
#include "Servers.h"
#include "Tablet.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <random>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Ten characters drawn from an alphabet without l, I, O, 0 and 1, which are easy to misread when a
// key is typed from the screen.
std::string randomKey() {
    static const char alphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device device;
    // The bounds are inclusive and sizeof counts the terminating NUL, so the last letter's index
    // is sizeof - 2: 56 for these 57 characters.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 2);
    std::string key;
    for (int i = 0; i < 10; ++i) key += alphabet[pick(device)];
    return key;
}

// The host a tablet on the network would use when we listen on every address.
std::string lanAddress() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return "127.0.0.1";
    std::string found = "127.0.0.1";
    for (auto* entry = list; entry; entry = entry->ifa_next) {
        // An interface may have no address at all, so the null test has to come before the family
        // is read.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || (entry->ifa_flags & IFF_LOOPBACK)) continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
        found = text;
        break;
    }
    freeifaddrs(list);
    return found;
}

// Returns a listening acceptor, or null with the reason in `error` when opening, binding or
// listening fails.
std::shared_ptr<tcp::acceptor> listenOn(asio::io_context& context, const asio::ip::address& address, int port,
                                        std::optional<int> receiveBuffer, boost::system::error_code& error) {
    auto acceptor = std::make_shared<tcp::acceptor>(context);
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    if (acceptor->open(endpoint.protocol(), error)) return nullptr;
    // Lets a restarted process bind the port while connections of the previous one are still in
    // TIME_WAIT; it has to be set before bind.
    acceptor->set_option(tcp::acceptor::reuse_address(true), error);
    // Set before listening, so accepted connections inherit it and advertise a small window.
    if (receiveBuffer) acceptor->set_option(asio::socket_base::receive_buffer_size(*receiveBuffer), error);
    if (acceptor->bind(endpoint, error) || acceptor->listen(asio::socket_base::max_listen_connections, error)) {
        return nullptr;
    }
    return acceptor;
}

// A demo stroke that draws a wave across the page, again and again.
void animateDemo(asio::steady_timer& timer, tablet::Tablet& tablet, int step) {
    // Each call sends the stroke from its start up to `step`, under the same id. Step 0 is a
    // single point at x = 160 and step 60 reaches x = 1120; the sine repeats every 30 points, so a
    // full stroke holds two waves.
    constexpr int steps = 60;
    nlohmann::json points = nlohmann::json::array();
    for (int i = 0; i <= step; ++i) {
        const double x = 160 + 960.0 * i / steps;
        points.push_back({x, 360 + 160 * std::sin(i * 2 * M_PI / 30)});
    }
    tablet.ink.putStroke({{"id", "demo"}, {"color", "#2f6fea"}, {"width", 8}, {"points", points}});
    tablet.changed();
    timer.expires_after(std::chrono::milliseconds(100));
    // The handler keeps references, so the timer and the tablet must outlive the running context.
    // Step 60 wraps to 0, and a cancelled wait ends the chain.
    timer.async_wait([&timer, &tablet, step](const boost::system::error_code& code) {
        if (!code) animateDemo(timer, tablet, (step + 1) % (steps + 1));
    });
}

// The last two arguments are the totals at the previous tick, handed from call to call, so the
// rates are plain differences over about a second.
void reportEverySecond(asio::steady_timer& timer, tablet::Tablet& tablet, std::int64_t lastPictures,
                       std::int64_t lastBytes) {
    timer.expires_after(std::chrono::seconds(1));
    timer.async_wait([&timer, &tablet, lastPictures, lastBytes](const boost::system::error_code& code) {
        if (code) return;
        // Quiet while nobody is connected, except for one more line when pictures arrived since
        // the last tick.
        if (tablet.connections > 0 || tablet.pictures != lastPictures) {
            char line[128];
            // 125000 new bytes print as kbps=1000. The name goes last and is appended outside the
            // fixed buffer, as it can be far longer than 128 bytes and may contain spaces.
            std::snprintf(line, sizeof line, "stats pictures=%lld bytes=%lld fps=%lld kbps=%lld name=",
                          static_cast<long long>(tablet.pictures), static_cast<long long>(tablet.bytes),
                          static_cast<long long>(tablet.pictures - lastPictures),
                          static_cast<long long>((tablet.bytes - lastBytes) * 8 / 1000));
            tablet.say(line + tablet::printable(tablet.name));
        }
        reportEverySecond(timer, tablet, tablet.pictures, tablet.bytes);
    });
}

}  // namespace

// Both ports listen before anything is printed, then the accept loops and timers are set up, and
// the context runs until a signal stops it. Exit status 2 means bad options or a bad address, 1 a
// failed system call.
int main(int argc, char** argv) {
    auto options = tablet::parseOptions(argc, argv);
    if (!options) return 2;

    if (options->maxFiles) {
        // Soft and hard limits are both set, before any socket is opened, so the sockets below
        // count against them.
        const rlimit limit{static_cast<rlim_t>(*options->maxFiles), static_cast<rlim_t>(*options->maxFiles)};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            std::perror("quillory-tablet: setrlimit");
            return 1;
        }
    }

    boost::system::error_code error;
    const auto address = asio::ip::make_address(options->listen, error);
    if (error) {
        std::fprintf(stderr, "quillory-tablet: %s is no IP address\n", options->listen.c_str());
        return 2;
    }

    asio::io_context context{1};
    std::shared_ptr<tcp::acceptor> http, pictures;
    // Port 0: let the system pick the HTTP port, and retry until the one above it is free too.
    for (int attempt = 0; attempt < 50 && !pictures; ++attempt) {
        // The acceptor of the previous attempt stays open until this assignment, so with port 0
        // the system has to offer a different port.
        http = listenOn(context, address, options->port, std::nullopt, error);
        if (!http) break;
        const int port = http->local_endpoint().port();
        // Port 65535 has no port above it. The error is set by hand so that the message below has
        // a reason if no later attempt succeeds.
        if (port >= 65535) {
            error = asio::error::address_in_use;
        } else {
            pictures = listenOn(context, address, port + 1, options->receiveBuffer, error);
        }
        // A fixed port would only give the same result again, so only port 0 retries.
        if (!pictures && options->port != 0) break;
    }
    if (!http || !pictures) {
        std::fprintf(stderr, "quillory-tablet: cannot listen on %s: %s\n", options->listen.c_str(),
                     error.message().c_str());
        return 1;
    }
    // Read back from the socket, since the option may have been 0.
    const int port = http->local_endpoint().port();

    std::string host = address.is_unspecified() ? lanAddress() : options->listen;
    // An IPv6 address needs brackets in a URL, or its colons would run into the port: ::1 becomes
    // [::1].
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    tablet::Tablet tablet(*options, options->key.empty() ? randomKey() : options->key);
    for (const auto& rect : options->inkShapes) tablet.ink.addRect(rect);

    const auto overlay = "http://" + host + ":" + std::to_string(port) + "/" + tablet.key + "/";
    // Whoever reads these lines can connect at once: the sockets already listen, and the system
    // queues connections until the accept loops run.
    tablet.say(overlay);
    tablet.say("draw " + overlay + "draw");
    tablet.say("viewer " + overlay + "viewer");
    tablet.say("pictures ws://" + host + ":" + std::to_string(port + 1) + "/");
    // Without an explicit choice the code is drawn only when stdout is a terminal, which keeps it
    // out of pipes and logs.
    if (options->qr.value_or(isatty(STDOUT_FILENO) == 1)) {
        tablet.say("Open the draw page on the tablet: " + overlay + "draw");
        for (const auto& line : tablet::qrLines(overlay + "draw")) tablet.say(line);
    }

    tablet::acceptHttp(http, tablet);
    tablet::acceptPictures(pictures, tablet);

    asio::steady_timer demo(context), stats(context);
    if (options->demoInk) animateDemo(demo, tablet, 0);
    reportEverySecond(stats, tablet, 0, 0);

    asio::signal_set signals(context, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) { context.stop(); });
    // A write to a closed pipe or socket then returns an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    // The stats timer rearms itself, so the context does not run out of work; run returns once a
    // signal calls stop.
    context.run();
    return 0;
}
