// From the app's send of a picture to the draw page's paint of it, in a real Chromium on loopback:
// the app's own link sends 1280 x 720 pictures to the stand-in, which pushes each to the page.
//   bench_tablet_picture_push [--pictures N]   (default 60, at 15 a second)
#include "Chromium.h"
#include "Sender.h"

#include "platform/dispatch/testing/ManualQueue.h"
#include "platform/net/linux/BeastConnection.h"
#include "tools/tablet/testing/StandIn.h"
#include "tools/tablet/testing/TestPictures.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

using namespace std::chrono_literals;
using quillory::test::Chromium;

namespace {

std::string sandboxPath(const std::string& name) {
    const char* sandbox = std::getenv("QUILLORY_SANDBOX");
    return std::string(sandbox ? sandbox : "/tmp") + "/" + name;
}

// Wall-clock time since the epoch, because it is subtracted from the page's own `paintedAt`; a
// steady clock's origin would mean nothing to the browser.
double epochMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The error is dropped: callers see only the JSON value that came back.
nlohmann::json evaluate(Chromium& browser, const std::string& session, const std::string& expression) {
    Chromium::Error error;
    return browser.evaluate(session, expression, 10s, error);
}

}  // namespace

int main(int argc, char** argv) {
    int count = 60;
    for (int i = 1; i + 1 < argc; ++i) {
        // The loop stops one short of argc, so a value always follows the option. Text that isn't
        // a number becomes 0 and is raised to 1.
        if (std::strcmp(argv[i], "--pictures") == 0) count = std::max(1, std::atoi(argv[++i]));
    }
    tablet::testing::StandIn standIn({});
    Chromium browser(sandboxPath("chromium-profile"), sandboxPath("chromium.log"));
    if (!browser.waitUntilReady(60s)) {
        std::fprintf(stderr, "chromium did not answer\n");
        return 1;
    }
    // The page opens blank so that the 1280 × 720 size is set before the draw page loads.
    const auto page = browser.openPage("about:blank", 30s);
    browser.call("Emulation.setDeviceMetricsOverride",
                 {{"width", 1280}, {"height", 720}, {"deviceScaleFactor", 1}, {"mobile", false}}, 10s, page);
    browser.call("Page.navigate", {{"url", standIn.address() + "draw"}}, 10s, page);
    // Polls the page until `expression` is exactly true, running `between` after each other
    // answer. The deadline is checked between evaluations, so a slow one can end past it.
    const auto until = [&](const std::string& expression, std::chrono::milliseconds timeout,
                           const std::function<void()>& between = {}) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (evaluate(browser, page, expression) == true) return true;
            if (between) between();
        }
        return false;
    };
    // `typeof` answers 'undefined' for a name not yet defined instead of throwing, so this can be
    // asked while the page loads.
    if (!until("typeof drawPage === 'object'", 20s)) {
        std::fprintf(stderr, "the draw page did not load\n");
        return 1;
    }

    auto main = std::make_shared<platform::dispatch::testing::ManualQueue>();
    auto sender = Sender::make(main, platform::net::makeBeastConnectionFactory());
    sender->start(standIn.address(), "Bench");
    if (!main->runUntil([&] { return sender->canSend(); }, 10s)) {
        std::fprintf(stderr, "the link did not connect\n");
        return 1;
    }
    // Pictures about the size of a shared screen's: a gradient with grain, some 130 KB each.
    std::vector<std::vector<std::uint8_t>> pictures;
    // Made before the timing starts, so encoding them doesn't count. The seeds 1 to 8 make the
    // pictures differ.
    for (int i = 0; i < 8; ++i)
        pictures.push_back(tablet::testing::makeJpeg(1280, 720, 40, static_cast<std::uint32_t>(i + 1)));

    std::vector<double> latencies;
    const int warmup = 5;
    // Counts from 1 to match `drawPage.painted`: after picture i, the page must have painted at
    // least i. The first five are sent but not recorded.
    for (int i = 1; i <= count + warmup; ++i) {
        const auto next = std::chrono::steady_clock::now() + 66ms;
        // Waiting for the link comes before the time stamp, so it isn't part of the latency.
        main->runUntil([&] { return sender->canSend(); }, 5s);
        const double sent = epochMs();
        sender->sendFrame(pictures[static_cast<std::size_t>(i) % pictures.size()]);
        // The main queue runs only when pumped from here, so each poll gives it a millisecond; the
        // condition that is never true makes it use the full time.
        const bool painted =
            until("drawPage.painted >= " + std::to_string(i), 5s, [&] { main->runUntil([] { return false; }, 1ms); });
        if (!painted) {
            std::fprintf(stderr, "picture %d was not painted\n", i);
            return 1;
        }
        // The page's own stamp, so the delay of polling doesn't add to the result.
        const double paintedAt = evaluate(browser, page, "drawPage.paintedAt").get<double>();
        if (i > warmup) latencies.push_back(paintedAt - sent);
        // Waits out the rest of the 66 ms: a picture done after 20 ms leaves about 46. A late one
        // leaves zero, and the next starts at once.
        main->runUntil([] { return false; }, std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                               next - std::chrono::steady_clock::now())));
    }
    sender->stop();
    std::sort(latencies.begin(), latencies.end());
    // Rounds down to an index: with 60 latencies the median is index 29 and p90 index 53.
    const auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * (latencies.size() - 1))]; };
    std::printf(
        "picture send -> draw page paint, %zu pictures of %zu KB: median %.1f ms, p90 %.1f ms, max %.1f ms "
        "(target: median <= 30 ms)\n",
        latencies.size(), pictures[0].size() / 1024, at(0.5), at(0.9), latencies.back());
    return 0;
}
