// Median time per picture: the test picture drawn and encoded, and a desktop-like 1280 × 720
// frame encoded as JPEG at quality 0.6.
#include "Capture.h"
#include "platform/graphics/Graphics.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

namespace {

// Times each call of f by itself and passes it the round number, so the work can differ from round
// to round. Needs at least one round; with 120 the result is times[60], the upper of the two
// middle values.
template <typename F>
double medianMs(int rounds, F&& f) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f(i);
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Windows with title bars, lines of "text" and a photo-like gradient on a plain background.
std::vector<std::uint8_t> desktopLikeFrame(int width, int height) {
    std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4);
    // The fixed seed gives the same pixels on every run, so times and sizes can be compared.
    std::mt19937 random(7);
    auto put = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        auto* p = &pixels[(std::size_t(y) * width + x) * 4];
        p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
    };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) put(x, y, 40, 70 + y / 12, 110);
    struct Box { int x, y, w, h; };
    for (Box box : {Box{60, 40, 700, 500}, Box{500, 180, 720, 500}}) {
        for (int y = box.y; y < box.y + box.h && y < height; ++y)
            for (int x = box.x; x < box.x + box.w && x < width; ++x) {
                const bool titleBar = y < box.y + 28;
                // Text fills 11 of every 18 rows and 5 of every 7 columns, and about a third of
                // those pixels stay light at random.
                const bool textRow = !titleBar && (y - box.y) % 18 < 11 && (x - box.x) % 7 < 5 && random() % 3;
                const std::uint8_t v = titleBar ? 210 : textRow ? 30 : 250;
                put(x, y, v, v, v);
            }
    }
    // The casts wrap at 256: at x 560, y 300 the red value 1980 becomes 188. These bounds are
    // fixed, so the frame must be at least 900 by 520.
    for (int y = 300; y < 520; ++y)
        for (int x = 560; x < 900; ++x) put(x, y, std::uint8_t(x * 3 + y), std::uint8_t(y * 2 - x), std::uint8_t(x ^ y));
    return pixels;
}

}  // namespace

int main() {
    const int rounds = 120;
    std::size_t testBytes = 0;
    const double testMs = medianMs(rounds, [&](int i) { testBytes = Capture::testFrame(i)->size(); });

    // Built once outside the timing, so only the encoder's work is measured. Each row is 1280 * 4
    // = 5120 bytes.
    const auto frame = desktopLikeFrame(1280, 720);
    platform::graphics::JPEGEncoder encoder;
    std::size_t frameBytes = 0;
    const double encodeMs =
        medianMs(rounds, [&](int) { frameBytes = encoder.encode(frame.data(), 1280, 720, 1280 * 4, 0.6)->size(); });

    std::printf("test picture draw + JPEG encode: median %.2f ms (%zu bytes)\n", testMs, testBytes);
    std::printf("1280x720 desktop-like frame JPEG encode: median %.2f ms (%zu bytes)\n", encodeMs, frameBytes);
    std::printf("target: <= 8 ms each\n");
    return 0;
}
