#pragma once

#include "platform/media/PixelFormat.h"
#include "platform/media/SharedMemory.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace platform::media {

// An image in shared memory; reference-counted through std::shared_ptr. Thread-safe.
// The pixels are reachable only between lockBaseAddress and unlockBaseAddress.
class PixelBuffer {
public:
    static constexpr std::uint32_t formatType32BGRA = pixelFormat32BGRA;
    static constexpr int maxDimension = 16384;

    enum class LockFlags { readWrite = 0, readOnly = 1 };

    // A buffer in memory of its own. Only 'BGRA' is supported; none for other formats or sizes.
    static std::shared_ptr<PixelBuffer> create(int width, int height, std::uint32_t pixelFormat = formatType32BGRA);
    // A buffer over existing memory; none when the image does not fit inside it.
    static std::shared_ptr<PixelBuffer> wrap(std::shared_ptr<SharedMemory> memory, std::size_t offset, int width,
                                             int height, std::size_t bytesPerRow, std::uint32_t pixelFormat);
    // A read-only buffer over pixels that `owner` keeps alive (a capture's own frame memory): nothing
    // is copied, and it has no memfd. None for other formats or sizes, or rows shorter than the width.
    static std::shared_ptr<PixelBuffer> wrapBorrowed(std::shared_ptr<const void> owner, const std::uint8_t* pixels,
                                                     int width, int height, std::size_t bytesPerRow,
                                                     std::uint32_t pixelFormat);

    int width() const { return width_; }
    int height() const { return height_; }
    std::size_t bytesPerRow() const { return bytesPerRow_; }
    std::uint32_t pixelFormat() const { return pixelFormat_; }
    std::size_t dataSize() const { return bytesPerRow_ * static_cast<std::size_t>(height_); }

    // None for a borrowed buffer.
    const std::shared_ptr<SharedMemory>& memory() const { return memory_; }
    // The memfd that holds the pixels (-1 for a borrowed buffer), and where in it they start.
    int fd() const { return memory_ ? memory_->fd() : -1; }
    std::size_t offset() const { return offset_; }

    // True on success; a read-write lock fails on memory that only allows reading.
    bool lockBaseAddress(LockFlags flags);
    void unlockBaseAddress(LockFlags flags);
    // The first pixel of the top row while locked; none otherwise.
    std::uint8_t* baseAddress() const;

    // Called with the memory once the buffer is gone (how a pool gets its memory back).
    void setRecycler(std::function<void(std::shared_ptr<SharedMemory>)> recycler) { recycler_ = std::move(recycler); }

    PixelBuffer(std::shared_ptr<SharedMemory> memory, std::size_t offset, int width, int height,
                std::size_t bytesPerRow, std::uint32_t pixelFormat);
    ~PixelBuffer();
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;

    static std::size_t alignedBytesPerRow(int width);

private:
    std::shared_ptr<SharedMemory> memory_;
    std::size_t offset_;
    int width_;
    int height_;
    std::size_t bytesPerRow_;
    std::uint32_t pixelFormat_;
    std::atomic<int> locks_{0};
    std::atomic<std::uint8_t*> base_{nullptr};
    std::function<void(std::shared_ptr<SharedMemory>)> recycler_;
    std::shared_ptr<const void> owner_;  // a borrowed buffer's pixels, kept alive
    const std::uint8_t* borrowed_ = nullptr;
};

}  // namespace platform::media
