// From a pen event on the stand-in's draw page in Chromium to the first "Quillory Camera" frame
// that shows its ink, read as a meeting application reads the camera: the draw page's live
// socket, the stand-in, the app's ink page and camera, the extension, the consumer.
//   bench_tablet_pen_to_camera [--strokes N]   (default 40)
#include "PenToCamera.h"

#include "platform/web/linux/QtWebEngine.h"

#include <QApplication>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace std::chrono_literals;

int main(int argc, char** argv) {
    int count = 40;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--strokes") == 0) count = std::max(1, std::atoi(argv[++i]));
    }
    platform::web::prepareQtWebEngine();
    QApplication app(argc, argv);
    char folder[] = "/tmp/quillory-bench.XXXXXX";
    if (!::mkdtemp(folder)) return 1;
    quillory::testing::PenToCamera path{std::filesystem::path(folder)};
    if (const auto error = path.start(); !error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    path.press("Colour #1e88e5");
    path.press("Width 24");
    std::vector<double> latencies;
    const int warmup = 3;
    for (int i = 0; i < count + warmup; ++i) {
        // Each stroke where the last was not, so its first frame is told apart.
        const int x = 200 + (i % 9) * 100, y = i % 2 ? 250 : 450;
        const auto down = std::chrono::steady_clock::now();
        path.pen("mousePressed", x, y, 0.6);
        const auto shown = path.frameShows(x, y, 0x1e, 0x88, 0xe5, 5s);
        path.pen("mouseReleased", x, y, 0);
        if (!shown) {
            std::fprintf(stderr, "stroke %d did not reach the camera\n", i);
            return 1;
        }
        if (i >= warmup) latencies.push_back(std::chrono::duration<double, std::milli>(*shown - down).count());
        path.press("Clear");
        if (!path.frameShows(x, y, 255, 0, 0, 5s)) {
            std::fprintf(stderr, "the ink was not cleared\n");
            return 1;
        }
    }
    path.stop();
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * (latencies.size() - 1))]; };
    std::printf(
        "pen event on the draw page -> first camera frame showing it, %zu strokes: median %.1f ms, p90 %.1f ms, "
        "max %.1f ms (target: median <= 100 ms)\n",
        latencies.size(), at(0.5), at(0.9), latencies.back());
    return 0;
}
