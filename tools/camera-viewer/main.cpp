// quillory-camera-viewer: watches "Quillory Camera" the way a meeting application would, and
// prints its frames per second and each frame's latency.
//   quillory-camera-viewer [--frames N] [--save FILE.png] [--timeout SECONDS]
#include "CameraClient.h"

#include <cairo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* const usageText = R"(usage: quillory-camera-viewer [--frames N] [--save FILE.png] [--timeout SECONDS]
Watches "Quillory Camera" the way a meeting application would and prints one line per frame
(its size, the inode of its memory and its latency) and the frames per second.

  --frames N          stop after N frames (default: run until stopped)
  --save FILE.png     write the last frame as PNG (one frame unless --frames says more)
  --timeout SECONDS   how long to wait for the camera and for each frame (default 5)
)";

// main returns this value, so a bad argument prints the text to stderr and ends with a non-zero
// status, while --help uses stdout and 0.
int usage() {
    std::fputs(usageText, stderr);
    return 64;
}

// Writes the frame as PNG (top row first, as in memory).
bool savePng(platform::media::PixelBuffer& image, const std::string& path) {
    if (!image.lockBaseAddress(platform::media::PixelBuffer::LockFlags::readOnly)) return false;
    // Cairo's ARGB32 is a native-endian 32-bit word, which lies in memory as B, G, R, A on a
    // little-endian machine, so rows of a 32BGRA buffer can be copied as they are.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image.width(), image.height());
    cairo_surface_flush(surface);
    unsigned char* target = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    // Both sides may pad their rows, so each side steps by its own stride and only the pixels are
    // copied: 1280 of them make 5120 bytes.
    for (int row = 0; row < image.height(); ++row)
        std::memcpy(target + row * stride, image.baseAddress() + row * image.bytesPerRow(), image.width() * 4u);
    image.unlockBaseAddress(platform::media::PixelBuffer::LockFlags::readOnly);
    // Cairo has to be told that the pixels were changed directly before it reads them for the PNG.
    cairo_surface_mark_dirty(surface);
    const bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    long frames = -1;
    std::string save;
    double timeout = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(usageText, stdout);
            return 0;
        } else if (arg == "--frames" && i + 1 < argc) {
            frames = std::strtol(argv[++i], nullptr, 10);
            // strtol gives 0 for text that isn't a number, so this refuses that along with zero
            // and negatives; -1 stays reserved for no limit.
            if (frames <= 0) return usage();
        } else if (arg == "--save" && i + 1 < argc) {
            save = argv[++i];
        } else if (arg == "--timeout" && i + 1 < argc) {
            timeout = std::strtod(argv[++i], nullptr);
            // Written as a negation so that NaN is refused too, along with 0 and text that strtod
            // can't read.
            if (!(timeout > 0)) return usage();
        } else {
            return usage();
        }
    }
    // Without a limit the loop below never gets to the save, so --save alone means one frame.
    if (!save.empty() && frames < 0) frames = 1;

    auto hardware = platform::camio::makeHardware();
    auto camera = camera_client::waitForCamera(*hardware, std::chrono::milliseconds(static_cast<long>(timeout * 1000)));
    if (!camera) {
        std::fprintf(stderr, "quillory-camera-viewer: there is no camera named \"Quillory Camera\" (is "
                             "com_norvash_pellux_mac_camera running?)\n");
        return 1;
    }
    camera_client::Watcher watcher(hardware, *camera);
    if (auto status = watcher.start()) {
        std::fprintf(stderr, "quillory-camera-viewer: the camera's output stream cannot be started (status %d)\n", status);
        return 1;
    }

    std::shared_ptr<platform::media::SampleBuffer> last;
    long count = 0, inSecond = 0;
    auto secondStart = std::chrono::steady_clock::now();
    while (frames < 0 || count < frames) {
        auto sample = watcher.next(std::chrono::milliseconds(static_cast<long>(timeout * 1000)));
        // A timeout ends the program before the save, even if earlier frames arrived.
        if (!sample) {
            std::fprintf(stderr, "quillory-camera-viewer: no frame for %.1f s\n", timeout);
            return 2;
        }
        ++count;
        ++inSecond;
        last = sample;
        std::printf("frame %ld %dx%d inode %lu latency %.3f ms\n", count, sample->imageBuffer()->width(),
                    sample->imageBuffer()->height(), static_cast<unsigned long>(sample->imageBuffer()->memory()->inode()),
                    camera_client::latencyMs(*sample));
        const auto now = std::chrono::steady_clock::now();
        // The window is checked only when a frame arrives, so it may run longer than a second.
        // Dividing by its real length allows for that: 30 frames in 1.2 s print 25.0.
        if (now - secondStart >= std::chrono::seconds(1)) {
            std::printf("fps %.1f\n", inSecond / std::chrono::duration<double>(now - secondStart).count());
            inSecond = 0;
            secondStart = now;
        }
        // Output to a pipe is normally held back in blocks; flushing lets a reader see each
        // frame's line at once.
        std::fflush(stdout);
    }
    if (!save.empty()) {
        // last can't be null here: the loop ends normally only when count reaches frames, which is
        // then at least 1.
        if (!savePng(*last->imageBuffer(), save)) {
            std::fprintf(stderr, "quillory-camera-viewer: cannot write %s\n", save.c_str());
            return 3;
        }
        std::printf("saved %s\n", save.c_str());
    }
    return 0;
}
