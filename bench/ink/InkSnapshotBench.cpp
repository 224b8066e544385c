// How long one ink snapshot takes: the off-screen view's grab of a 1280 × 720 page with ink on a
// transparent background, converted to the ink picture type. Prints its figures.
//   bench_ink_snapshot [--count N]
#include "LocalPageServer.h"

#include "platform/web/linux/QtWebEngine.h"

#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <numeric>

using namespace std::chrono_literals;

int main(int argc, char** argv) {
    int count = 200;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--count") == 0) count = std::max(1, std::atoi(argv[i + 1]));
    }
    platform::web::prepareQtWebEngine();
    QApplication app(argc, argv);

    quillory::testing::LocalPageServer server;
    if (!server.listen()) return 1;
    // Strokes over most of the page, as a drawing would leave them.
    std::string page = "<!doctype html><html><body style='margin:0;background:transparent'><svg width='1280' height='720'>";
    for (int i = 0; i < 60; ++i) {
        page += "<path d='M" + std::to_string(20 * i) + " 40 Q 640 " + std::to_string(10 * i) + " " +
                std::to_string(1260 - 20 * i) + " 680' stroke='rgba(20,40,200,0.8)' stroke-width='6' fill='none'/>";
    }
    page += "</svg></body></html>";
    server.setPage("/ink", page);

    platform::web::QtWebEngine engine;
    auto view = engine.makeOffscreenView(1280, 720);
    bool loaded = false;
    view->setNavigationHandlers([&] { loaded = true; }, [](const platform::Error&) {});
    view->orderFront();
    view->load("http://" + server.base() + "/ink", 60s);
    if (!quillory::testing::runEventsUntil([&] { return loaded; }, 30s)) {
        std::fprintf(stderr, "the page did not load\n");
        return 1;
    }
    quillory::testing::runEventsFor(500ms);

    // The main thread's work per snapshot (the grab and the copy into the picture), and the time until
    // the completion arrives, which includes the event loop's other work.
    std::vector<double> work, delivered;
    int width = 0, height = 0;
    for (int i = 0; i < count; ++i) {
        bool done = false;
        const auto start = std::chrono::steady_clock::now();
        view->takeSnapshot([&](platform::compositing::ImageRef image) {
            delivered.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            if (image) width = image->width(), height = image->height();
            done = true;
        });
        work.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        quillory::testing::runEventsUntil([&] { return done; }, 5s);
        quillory::testing::runEventsFor(50ms - std::chrono::milliseconds(int(work.back())));  // the renderer's pace
    }
    auto report = [&](const char* what, std::vector<double> ms) {
        std::sort(ms.begin(), ms.end());
        const double mean = std::accumulate(ms.begin(), ms.end(), 0.0) / double(ms.size());
        std::printf("ink snapshot %s, %dx%d, %d snapshots at 20/s: mean %.2f ms, median %.2f ms, p95 %.2f ms, max %.2f ms\n",
                    what, width, height, count, mean, ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.back());
    };
    report("main-thread work", work);
    report("until delivered", delivered);
    return 0;
}
