/*
 * Draws layered pictures into a canvas on the CPU. Combining pictures only edits a small array of
 * layers, each with its transform and clip; pixels are first touched in Context::render. That
 * splits the canvas into two bands, hands the lower one to the helper thread, draws the upper one
 * itself and waits. Both go through renderBand, which places each layer in whole pixels, then
 * copies or scales the bottom one straight into the canvas and blends the others over it.
 */
#include "platform/compositing/Picture.h"

#include "platform/base/Mutex.h"

#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace platform::compositing {

namespace {

// Rectangles that merely touch, such as x 0 to 10 and x 10 to 20, count as disjoint and give a
// default Rect.
Rect intersection(const Rect& a, const Rect& b) {
    double x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    double x1 = std::min(a.x + a.width, b.x + b.width), y1 = std::min(a.y + a.height, b.y + b.height);
    if (x1 <= x0 || y1 <= y0) return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

// An empty side is ignored instead of joined: uniting a zero rect with {100, 100, 50, 50} gives
// the latter, not a box stretched to the origin.
Rect unite(const Rect& a, const Rect& b) {
    if (a.width <= 0 || a.height <= 0) return b;
    if (b.width <= 0 || b.height <= 0) return a;
    double x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    double x1 = std::max(a.x + a.width, b.x + b.width), y1 = std::max(a.y + a.height, b.y + b.height);
    return {x0, y0, x1 - x0, y1 - y0};
}

// Whole pixels: edges are rounded to the nearest pixel boundary.
struct PixelRect {
    long x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
    int width() const { return int(x1 - x0); }
    int height() const { return int(y1 - y0); }
};

// Rounds both edges, not position and size, so pictures that share an edge also share a pixel
// boundary. With x 0.4 and width 10.3 the edges 0.4 and 10.7 become 0 and 11, a width of 11.
PixelRect pixelRect(const Rect& r) {
    return {std::lround(r.x), std::lround(r.y), std::lround(r.x + r.width), std::lround(r.y + r.height)};
}

// Disjoint inputs give an inverted rectangle, so check empty() before using width() or height().
PixelRect intersect(const PixelRect& a, const PixelRect& b) {
    return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

// libyuv addresses a clipped scale from the origin of the whole scaled picture, which may lie
// outside the buffer; the address is formed as an integer so no out-of-range pointer exists here.
std::uint8_t* originFor(std::uint8_t* at, long dx, long dy, std::size_t stride) {
    auto base = reinterpret_cast<std::intptr_t>(at);
    return reinterpret_cast<std::uint8_t*>(base - dy * std::intptr_t(stride) - dx * 4);
}

// Ink is mostly empty: rows with nothing on them (all bytes zero) are left alone, the rest are
// blended in runs.
bool rowIsEmpty(const std::uint8_t* row, int width) {
    std::uint64_t any = 0;
    const int words = width / 2;
    for (int i = 0; i < words; ++i) {
        std::uint64_t v;
        std::memcpy(&v, row + i * 8, 8);
        any |= v;
    }
    // Pixels are tested in pairs, so an odd width leaves one: for width 5 the loop reads 16 bytes
    // and this reads the last 4.
    if (width % 2) {
        std::uint32_t v;
        std::memcpy(&v, row + words * 8, 4);
        any |= v;
    }
    return any == 0;
}

// Blends in place, with `out` as both background and result. If only rows 10 to 19 hold ink, a
// single ARGBBlend call covers those ten rows. Skipping is correct because a premultiplied pixel
// of all zeros adds nothing to what lies below it.
void blendOver(const std::uint8_t* over, std::size_t overStride, std::uint8_t* out, std::size_t stride, int width,
               int height) {
    int y = 0;
    while (y < height) {
        while (y < height && rowIsEmpty(over + y * overStride, width)) ++y;
        int end = y;
        while (end < height && !rowIsEmpty(over + end * overStride, width)) ++end;
        if (end > y)
            libyuv::ARGBBlend(over + y * overStride, int(overStride), out + y * stride, int(stride), out + y * stride,
                              int(stride), width, end - y);
        y = end;
    }
}

}  // namespace

// Order matters: scaling by 2 and then moving by 10 gives tx 10, while moving by 10 and then
// scaling by 2 gives tx 20.
Transform Transform::then(const Transform& next) const {
    return {sx * next.sx, sy * next.sy, tx * next.sx + next.tx, ty * next.sy + next.ty};
}

Rect Transform::apply(const Rect& r) const {
    return {r.x * sx + tx, r.y * sy + ty, r.width * sx, r.height * sy};
}

Picture::Picture(Bitmap pixels, std::shared_ptr<const void> owner) {
    if (!pixels.data || pixels.width <= 0 || pixels.height <= 0 ||
        pixels.bytesPerRow < std::size_t(pixels.width) * 4)
        throw std::invalid_argument("picture needs BGRA pixels of a positive size");
    layers_[0] = Layer{pixels, std::move(owner), Transform{}, std::nullopt};
    count_ = 1;
}

// A null image turns into an empty Bitmap, which the other constructor rejects with
// std::invalid_argument. `image` is copied, not moved, because the two arguments may be evaluated
// in either order and a move could empty it before its fields are read.
Picture::Picture(ImageRef image)
    : Picture(image ? Bitmap{image->pixels(), image->width(), image->height(), image->bytesPerRow()}
                    : Bitmap{},
              image) {}

Rect Picture::extent() const {
    Rect all;
    for (std::size_t i = 0; i < count_; ++i) {
        const Layer& l = layers_[i];
        Rect r = l.transform.apply({0, 0, double(l.pixels.width), double(l.pixels.height)});
        if (l.clip) r = intersection(r, *l.clip);
        all = unite(all, r);
    }
    return all;
}

Picture Picture::transformed(const Transform& t) const {
    // Written as a negated comparison so that NaN is refused too; `t.sx <= 0` would let it
    // through.
    if (!(t.sx > 0) || !(t.sy > 0)) throw std::invalid_argument("picture scales must be positive");
    Picture p = *this;
    for (std::size_t i = 0; i < count_; ++i) {
        Layer& l = p.layers_[i];
        l.transform = l.transform.then(t);
        // The clip has to move with the pixels: a crop to x 0 to 100 followed by a scale of 2 must
        // show 0 to 200.
        if (l.clip) l.clip = t.apply(*l.clip);
    }
    return p;
}

Picture Picture::compositedOver(const Picture& background) const {
    if (background.count_ + count_ > maxLayers) throw std::length_error("too many picture layers");
    // Starting from the background keeps its layers at the bottom, and this picture's layers
    // follow in their own order.
    Picture p = background;
    for (std::size_t i = 0; i < count_; ++i) p.layers_[p.count_++] = layers_[i];
    return p;
}

Picture Picture::cropped(const Rect& r) const {
    Picture p = *this;
    for (std::size_t i = 0; i < count_; ++i) {
        Layer& l = p.layers_[i];
        l.clip = l.clip ? intersection(*l.clip, r) : r;
    }
    return p;
}

// A thread that renders one band of a canvas at a time for its context.
class Context::Helper {
public:
    Helper() : thread_([this] { run(); }) {}
    ~Helper() {
        {
            // The flag changes under the lock so that run() can't miss it between its test and its
            // wait. A band already being drawn is finished before join() returns.
            MutexLock lock(mutex_);
            quit_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // Only the picture's address is stored, so the caller must keep the picture alive until wait()
    // returns. There is one job slot: start again only after that wait.
    void start(const Picture& picture, const Canvas& canvas, int y0, int y1) {
        {
            MutexLock lock(mutex_);
            job_ = Job{&picture, canvas, y0, y1};
            pending_ = true;
        }
        changed_.notify_all();
    }
    void wait() {
        MutexLock lock(mutex_);
        while (pending_) lock.wait(changed_);
    }

private:
    struct Job {
        const Picture* picture = nullptr;
        Canvas canvas;
        int y0 = 0, y1 = 0;
    };

    void run() {
        MutexLock lock(mutex_);
        for (;;) {
            while (!quit_ && !pending_) lock.wait(changed_);
            if (quit_) return;
            Job job = job_;
            lock.unlock();
            renderBand(*job.picture, job.canvas, job.y0, job.y1, scratch_);
            lock.lock();
            // Cleared only once the band is drawn, since wait() takes this as the sign that the
            // pixels are complete.
            pending_ = false;
            changed_.notify_all();
        }
    }

    Mutex mutex_;
    std::condition_variable changed_;
    Job job_ GUARDED_BY(mutex_);
    bool pending_ GUARDED_BY(mutex_) = false;
    bool quit_ GUARDED_BY(mutex_) = false;
    // Separate from the context's own scratch buffer because both bands are drawn at the same
    // time.
    std::vector<std::uint8_t> scratch_;
    std::thread thread_;  // last: it starts once everything above exists
};

Context::Context() : helper_(std::make_unique<Helper>()) {}
// Defined here, where Helper is a complete type, as unique_ptr needs for deleting it.
Context::~Context() = default;

void Context::render(const Picture& picture, const Canvas& canvas) {
    if (!canvas.data || canvas.width <= 0 || canvas.height <= 0 ||
        canvas.bytesPerRow < std::size_t(canvas.width) * 4)
        throw std::invalid_argument("canvas needs BGRA pixels of a positive size");
    // A height of 1081 gives the caller 540 rows and the helper 541; a single row isn't worth a
    // handover and is drawn here.
    const int middle = canvas.height / 2;
    if (middle == 0) return renderBand(picture, canvas, 0, canvas.height, scratch_);
    helper_->start(picture, canvas, middle, canvas.height);
    renderBand(picture, canvas, 0, middle, scratch_);
    helper_->wait();
}

void Context::renderBand(const Picture& picture, const Canvas& canvas, int y0, int y1,
                         std::vector<std::uint8_t>& scratch) {
    const PixelRect bounds{0, y0, canvas.width, y1};
    const std::size_t stride = canvas.bytesPerRow;

    for (std::size_t i = 0; i < picture.count_; ++i) {
        const Picture::Layer& l = picture.layers_[i];
        const Bitmap& src = l.pixels;
        // The layer's whole scaled picture, in canvas pixels, and the part of it drawn in this band.
        PixelRect placed = pixelRect(l.transform.apply({0, 0, double(src.width), double(src.height)}));
        // `placed` stays the whole picture in both bands and only `drawn` is cut, so the two
        // halves are sampled on one grid and meet without a seam.
        PixelRect drawn = intersect(placed, bounds);
        if (l.clip) drawn = intersect(drawn, pixelRect(*l.clip));

        if (i == 0) {
            bool covers = !drawn.empty() && drawn.x0 == 0 && drawn.y0 == y0 && drawn.x1 == canvas.width && drawn.y1 == y1;
            if (!covers)
                for (int y = y0; y < y1; ++y) std::memset(canvas.data + y * stride, 0, canvas.width * 4);
        }
        if (drawn.empty()) continue;

        std::uint8_t* out = canvas.data + drawn.y0 * stride + drawn.x0 * 4;
        // Compares rounded sizes, so 100 pixels scaled by 1.004 from x 0 still span 100 and are
        // taken without resampling.
        const bool unscaled = placed.width() == src.width && placed.height() == src.height;
        const std::uint8_t* over = nullptr;  // the layer's pixels for `drawn`, ready to blend
        std::size_t overStride = 0;
        if (unscaled) {
            // `drawn` lies inside `placed`, so these offsets can't be negative. A layer placed at
            // x -20 and drawn from x 0 starts 20 pixels into its source row.
            over = src.data + (drawn.y0 - placed.y0) * src.bytesPerRow + (drawn.x0 - placed.x0) * 4;
            overStride = src.bytesPerRow;
            if (i == 0) {
                libyuv::ARGBCopy(over, int(overStride), out, int(stride), drawn.width(), drawn.height());
                continue;
            }
        } else {
            std::uint8_t* target = out;
            std::size_t targetStride = stride;
            // An upper layer must not overwrite what it is blended with, so it is scaled into
            // tightly packed scratch rows first.
            if (i > 0) {
                targetStride = std::size_t(drawn.width()) * 4;
                std::size_t need = targetStride * drawn.height();
                if (scratch.size() < need) scratch.resize(need);
                target = scratch.data();
            }
            libyuv::ARGBScaleClip(src.data, int(src.bytesPerRow), src.width, src.height,
                                  originFor(target, drawn.x0 - placed.x0, drawn.y0 - placed.y0, targetStride),
                                  int(targetStride), placed.width(), placed.height(),
                                  int(drawn.x0 - placed.x0), int(drawn.y0 - placed.y0), drawn.width(),
                                  drawn.height(), libyuv::kFilterBilinear);
            if (i == 0) continue;
            over = target;
            overStride = targetStride;
        }
        blendOver(over, overStride, out, stride, drawn.width(), drawn.height());
    }
}

}  // namespace platform::compositing
