// The tablet link to the stand-in on loopback: pictures offered at 15 a second, as the capture
// offers them (only when the link can take one). Prints, for a fast reader and for a reader held
// to a quarter of the stream's byte rate through a 64 KB receive buffer, how many pictures a
// second arrive and how old each one is when the stand-in has read it.
#include "Sender.h"

#include "platform/dispatch/testing/ManualQueue.h"
#include "platform/net/linux/BeastConnection.h"
#include "tools/tablet/Fingerprint.h"
#include "tools/tablet/testing/StandIn.h"
#include "tools/tablet/testing/TestPictures.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <numeric>
#include <thread>

using namespace std::chrono_literals;
using tablet::testing::StandIn;

namespace {

constexpr double interval = 1.0 / 15;

struct Figures {
    int offered = 0;
    int accepted = 0;
    // Read no later than one interval after the last tick; later pictures still get an age.
    int arrived = 0;
    int whole = 0;
    double seconds = 0;
    std::vector<double> ages;  // seconds, in order of arrival
};

// Takes a copy so that sorting leaves the caller's arrival order alone. The index is rounded down:
// of 90 values, p = 0.9 gives 80.1 and so the value at index 80. With no values the result is 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

Figures run(const std::vector<std::vector<std::uint8_t>>& pictures, std::vector<std::string> flags, double seconds,
            platform::net::BeastOptions options = {}) {
    StandIn standIn(std::move(flags));
    auto main = std::make_shared<platform::dispatch::testing::ManualQueue>();
    auto sender = Sender::make(main, platform::net::makeBeastConnectionFactory(options));
    bool connected = false;
    sender->onState = [&](Sender::State state) { connected = state == Sender::State::connected(); };
    sender->start(standIn.address(), "Bench");
    // The queue is manual: state changes reach the callback only while it is being run, here until
    // the connection is up. Without one there is nothing to measure, so the whole bench ends.
    if (!main->runUntil([&] { return connected; }, 10s)) {
        std::fprintf(stderr, "link bench: no connection to the stand-in\n");
        std::exit(1);
    }

    Figures figures;
    std::vector<std::uint64_t> sentAt;
    std::vector<std::string> sentPrint;
    const auto start = std::chrono::steady_clock::now();
    // Six seconds give 90 ticks.
    const int ticks = static_cast<int>(seconds * 15);
    for (int tick = 0; tick < ticks; ++tick) {
        // Each tick is timed from the start and not from the previous one, so a slow send does not
        // shift the later ones.
        std::this_thread::sleep_until(start + std::chrono::nanoseconds(static_cast<std::int64_t>(tick * interval * 1e9)));
        ++figures.offered;
        // A refused picture is dropped, not kept for later. It counts as offered but leaves no
        // send record, which keeps the records in step with the read events.
        if (!sender->canSend()) continue;
        const auto& picture = pictures[static_cast<std::size_t>(tick) % pictures.size()];
        // Taken before the fingerprint is computed, so the age includes that work and the
        // hand-over to the sender.
        sentAt.push_back(platform::dispatch::hostTicks());
        sentPrint.push_back(tablet::fingerprint(picture));
        sender->sendFrame(picture);
        ++figures.accepted;
    }
    figures.seconds = seconds;
    // What the stand-in reads within a picture interval of the end counts as delivered in time.
    std::this_thread::sleep_for(std::chrono::duration<double>(interval));
    // The limit for counting as delivered is fixed before the long wait below; otherwise pictures
    // read during that wait would raise the delivery rate.
    const auto lastTime = platform::dispatch::hostTicks();
    // Waits for the stragglers so their ages are included, and stops the sender only afterwards.
    standIn.waitForEvents("picture", static_cast<std::size_t>(figures.accepted), 10s);
    sender->stop();

    const auto events = standIn.events("picture");
    // The shorter list sets the end, so pictures that were never read are left out of the ages.
    for (std::size_t i = 0; i < events.size() && i < sentAt.size(); ++i) {
        auto fields = StandIn::fields(events[i]);
        const auto readAt = std::stoull(fields["t"]);
        if (readAt <= lastTime) ++figures.arrived;
        figures.whole += fields["fnv"] == sentPrint[i];
        figures.ages.push_back(static_cast<double>(readAt - sentAt[i]) / 1e9);
    }
    figures.whole -= static_cast<int>(standIn.events("invalid-picture").size());
    return figures;
}

// A byteRate of 0 only selects the label for an unthrottled reader; it limits nothing.
void print(const char* title, const Figures& f, double byteRate) {
    // Ages are in arrival order, so a second-half median well above the first means a backlog that
    // grows during the run. With an odd count the second half gets the extra picture.
    const auto half = f.ages.size() / 2;
    const std::vector<double> early(f.ages.begin(), f.ages.begin() + static_cast<std::ptrdiff_t>(half));
    const std::vector<double> late(f.ages.begin() + static_cast<std::ptrdiff_t>(half), f.ages.end());
    std::printf("%s\n", title);
    std::printf("  reader                 %s\n", byteRate > 0 ? (std::to_string(static_cast<long long>(byteRate)) + " bytes/s").c_str() : "as fast as it can");
    std::printf("  offered                %.1f pictures/s (%d in %.0f s)\n", f.offered / f.seconds, f.offered, f.seconds);
    std::printf("  taken by the link      %d (the rest dropped at the source)\n", f.accepted);
    std::printf("  delivered              %.1f pictures/s\n", f.arrived / f.seconds);
    std::printf("  whole                  %d of %zu arrived\n", f.whole, f.ages.size());
    std::printf("  age when read (ms)     median %.1f  p90 %.1f  max %.1f\n", percentile(f.ages, 0.5) * 1e3,
                percentile(f.ages, 0.9) * 1e3, percentile(f.ages, 1.0) * 1e3);
    std::printf("  age in intervals       median %.2f  max %.2f  (first half median %.2f, second half %.2f)\n",
                percentile(f.ages, 0.5) / interval, percentile(f.ages, 1.0) / interval,
                percentile(early, 0.5) / interval, percentile(late, 0.5) / interval);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 6;
    std::vector<std::vector<std::uint8_t>> pictures;
    // Fifteen pictures last one second of ticks before they repeat.
    for (std::uint32_t i = 0; i < 15; ++i) pictures.push_back(tablet::testing::makeJpeg(1280, 720, 24, i));
    // The 0.0 start value makes the sum a double.
    const double averageSize =
        std::accumulate(pictures.begin(), pictures.end(), 0.0, [](double sum, const auto& p) { return sum + p.size(); }) /
        static_cast<double>(pictures.size());
    const double streamRate = averageSize * 15;
    std::printf("link bench: 1280 x 720 JPEG pictures of %.0f bytes on average, offered at 15/s = %.0f bytes/s\n",
                averageSize, streamRate);

    print("fast reader", run(pictures, {}, seconds), 0);

    // Full-screen noise: every pixel changes, each picture about 350 KB.
    std::vector<std::vector<std::uint8_t>> noise;
    for (std::uint32_t i = 0; i < 15; ++i) noise.push_back(tablet::testing::makeJpeg(1280, 720, 255, 100 + i, 60));
    const double noiseSize =
        std::accumulate(noise.begin(), noise.end(), 0.0, [](double sum, const auto& p) { return sum + p.size(); }) /
        static_cast<double>(noise.size());
    std::printf("full-screen noise: pictures of %.0f bytes on average, offered at 15/s = %.0f bytes/s\n", noiseSize,
                noiseSize * 15);
    print("fast reader, full-screen noise", run(noise, {}, seconds), 0);
    // Falls back to /tmp when HOME is not set.
    const auto saved = std::string(std::getenv("HOME") ? std::getenv("HOME") : "/tmp") + "/link-bench.jpg";
    print("fast reader, full-screen noise, each picture saved", run(noise, {"--save", saved}, seconds), 0);
    // Derived from the measured average size, so the reader stays four times too slow if the
    // pictures change.
    const double slowRate = streamRate / 4;
    const std::vector<std::string> slow{"--read-rate", std::to_string(static_cast<long long>(slowRate)),
                                        "--recv-buffer", "65536"};
    print("slow reader (a quarter of the stream's byte rate, 64 KB receive buffer)", run(pictures, slow, seconds),
          slowRate);
    // The least age the window allows: the picture's own reading, the one ahead of it in the
    // window, and the receive buffer.
    std::printf("  one picture alone takes %.2f intervals to read; the floor (two pictures + 64 KB) is %.2f\n",
                averageSize / slowRate / interval, (2 * averageSize + 65536) / slowRate / interval);
    // Same pictures and reader flags as the previous slow run, so the two differ only in this
    // option.
    print("for comparison: the same slow reader without the unsent-data limit on the socket",
          run(pictures, slow, seconds, {.unsentLimit = 0}), slowRate);
    return 0;
}
