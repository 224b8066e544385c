// Composite and render cost of one camera frame, the way the camera pipeline lays it out.
#include "platform/compositing/Picture.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

using namespace platform::compositing;

namespace {

// Each colour byte is masked with alpha and so can't exceed it, as premultiplied pixels require:
// with alpha 0x80 a colour is either 0 or 128, with 255 it keeps its full value.
std::vector<std::uint8_t> pattern(int w, int h, std::uint8_t alpha) {
    std::vector<std::uint8_t> p(std::size_t(w) * h * 4);
    for (std::size_t i = 0; i < p.size(); i += 4) {
        p[i] = std::uint8_t(i * 7 / 4) & alpha;
        p[i + 1] = std::uint8_t(i / 4096) & alpha;
        p[i + 2] = std::uint8_t(i / 13) & alpha;
        p[i + 3] = alpha;
    }
    return p;
}

void composite(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    // ink: 0 none, 1 covered all over (the worst case), 2 a transparent page (no strokes yet)
    const bool withInk = state.range(2) != 0;
    std::vector<std::uint8_t> camera = pattern(w, h, 255);
    // Built before the timed loop, even when ink is 0, so its cost stays out of the measurement.
    ImageRef ink = Image::make(1280, 720, 1280 * 4, state.range(2) == 2 ? std::vector<std::uint8_t>(1280 * 720 * 4, 0)
                                                                          : pattern(1280, 720, 0x80));
    std::vector<std::uint8_t> out(1280 * 720 * 4);
    Context context;
    for (auto _ : state) {
        Picture picture(Bitmap{camera.data(), w, h, std::size_t(w) * 4});
        // The larger ratio makes the frame cover the whole canvas. For 640 × 480 it is max(2, 1.5)
        // = 2, giving 1280 × 960; for 1920 × 1080 both ratios are 2/3 and nothing overhangs.
        double s = std::max(1280.0 / w, 720.0 / h);
        Picture scaled = picture.transformed(Transform::scale(s, s));
        Rect e = scaled.extent();
        // Centres the scaled frame, cancelling its own origin. At 1280 × 960 the vertical shift is
        // (720 - 960) / 2 = -120, so the crop below drops 120 rows at the top and at the bottom.
        Picture placed = scaled.transformed(Transform::translation((1280 - e.width) * 0.5 - e.x, (720 - e.height) * 0.5 - e.y));
        if (withInk)
            placed = Picture(ink).transformed(Transform::scale(1280.0 / ink->width(), 720.0 / ink->height())).compositedOver(placed);
        context.render(placed.cropped({0, 0, 1280, 720}), Canvas{out.data(), 1280, 720, 1280 * 4});
        benchmark::ClobberMemory();
    }
}

}  // namespace

BENCHMARK(composite)->ArgNames({"w", "h", "ink"})->Args({1920, 1080, 1})->Args({1920, 1080, 2})->Args({1920, 1080, 0})->Args({1280, 720, 0})->Args({1280, 720, 1})
    ->Args({640, 480, 1})->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
