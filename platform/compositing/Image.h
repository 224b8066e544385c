#pragma once

#include "platform/base/Mutex.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace platform::compositing {

// An immutable picture: 'BGRA' bytes (blue, green, red, alpha), alpha premultiplied, rows top first.
// Shared as std::shared_ptr<const Image>, so a reader on any thread keeps the whole picture alive.
class Image {
public:
    // Throws std::invalid_argument when the sizes don't describe the pixels.
    Image(int width, int height, std::size_t bytesPerRow, std::vector<std::uint8_t> pixels)
        : width_(width), height_(height), bytesPerRow_(bytesPerRow), pixels_(std::move(pixels)) {
        if (width <= 0 || height <= 0)
            throw std::invalid_argument("image size must be positive");
        if (bytesPerRow < std::size_t(width) * 4)
            throw std::invalid_argument("image rows are shorter than its width");
        if (pixels_.size() < bytesPerRow * std::size_t(height))
            throw std::invalid_argument("image has fewer bytes than its rows");
    }

    static std::shared_ptr<const Image> make(int width, int height, std::size_t bytesPerRow,
                                             std::vector<std::uint8_t> pixels) {
        return std::make_shared<const Image>(width, height, bytesPerRow, std::move(pixels));
    }

    int width() const { return width_; }
    int height() const { return height_; }
    std::size_t bytesPerRow() const { return bytesPerRow_; }
    const std::uint8_t* pixels() const { return pixels_.data(); }
    const std::uint8_t* row(int y) const { return pixels_.data() + bytesPerRow_ * std::size_t(y); }

private:
    int width_;
    int height_;
    std::size_t bytesPerRow_;
    std::vector<std::uint8_t> pixels_;
};

using ImageRef = std::shared_ptr<const Image>;

// The latest picture, replaced whole by one thread and read whole by another: a reader gets one
// complete image or none, never a half-written one.
// The lock covers only the swap of one reference (std::atomic<std::shared_ptr> does the same
// inside, less visibly to race checkers).
class ImageHolder {
public:
    void store(ImageRef image) {
        MutexLock lock(mutex_);
        image_.swap(image);
    }  // the previous picture is released here, outside the lock
    ImageRef load() const {
        MutexLock lock(mutex_);
        return image_;
    }
    void clear() { store(nullptr); }

private:
    mutable Mutex mutex_;
    ImageRef image_ GUARDED_BY(mutex_);
};

}  // namespace platform::compositing
