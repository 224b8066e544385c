/*
 * Makes BGRA pixel buffers over new shared memory, existing shared memory or borrowed pixels, and
 * pools shared memory for reuse. Locking maps the memory and publishes its address, which
 * baseAddress hands out while the lock count is above zero. A pooled buffer carries a recycler
 * that returns its memory when the buffer is destroyed, and the pool later wraps that memory in a
 * new PixelBuffer. The pool's count and free list change only under its mutex, but new memory is
 * allocated outside it.
 */
#include "platform/media/PixelBuffer.h"
#include "platform/media/PixelBufferPool.h"

#include "platform/base/WeakCall.h"

namespace platform::media {

namespace {

// The upper bound also keeps sizes manageable: the largest tightly packed image is 65536 bytes by
// 16384 rows, or 1 GiB.
bool dimensionsFit(int width, int height) {
    return width > 0 && height > 0 && width <= PixelBuffer::maxDimension && height <= PixelBuffer::maxDimension;
}

}  // namespace

// A width of 100 needs 400 bytes and is rounded up to 448; a width of 16 needs exactly 64 and
// stays there.
std::size_t PixelBuffer::alignedBytesPerRow(int width) {
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    return (row + 63) / 64 * 64;  // rows start on cache lines, as the platform's pools do
}

std::shared_ptr<PixelBuffer> PixelBuffer::create(int width, int height, std::uint32_t pixelFormat) {
    if (pixelFormat != formatType32BGRA || !dimensionsFit(width, height)) return nullptr;
    const std::size_t bytesPerRow = alignedBytesPerRow(width);
    auto memory = SharedMemory::create(bytesPerRow * static_cast<std::size_t>(height));
    if (!memory) return nullptr;
    return std::make_shared<PixelBuffer>(std::move(memory), 0, width, height, bytesPerRow, pixelFormat);
}

std::shared_ptr<PixelBuffer> PixelBuffer::wrap(std::shared_ptr<SharedMemory> memory, std::size_t offset, int width,
                                               int height, std::size_t bytesPerRow, std::uint32_t pixelFormat) {
    if (!memory || pixelFormat != formatType32BGRA || !dimensionsFit(width, height)) return nullptr;
    // A row must hold its pixels, and the cap of 262144 bytes keeps the product below at 4 GiB or
    // less, which cannot wrap a 64-bit size.
    if (bytesPerRow < static_cast<std::size_t>(width) * 4 || bytesPerRow > static_cast<std::size_t>(maxDimension) * 16)
        return nullptr;
    const std::size_t size = bytesPerRow * static_cast<std::size_t>(height);
    // The offset is checked first so that the subtraction cannot wrap, as adding offset and size
    // might. With 4096 bytes of memory and offset 1024, an image of 4096 bytes is refused because
    // only 3072 remain.
    if (offset > memory->size() || size > memory->size() - offset) return nullptr;
    return std::make_shared<PixelBuffer>(std::move(memory), offset, width, height, bytesPerRow, pixelFormat);
}

std::shared_ptr<PixelBuffer> PixelBuffer::wrapBorrowed(std::shared_ptr<const void> owner, const std::uint8_t* pixels,
                                                       int width, int height, std::size_t bytesPerRow,
                                                       std::uint32_t pixelFormat) {
    if (!pixels || pixelFormat != formatType32BGRA || !dimensionsFit(width, height)) return nullptr;
    if (bytesPerRow < static_cast<std::size_t>(width) * 4) return nullptr;
    // Null memory is what marks the buffer as borrowed: lockBaseAddress then uses the borrowed
    // pointer, and the offset must be 0.
    auto buffer = std::make_shared<PixelBuffer>(nullptr, 0, width, height, bytesPerRow, pixelFormat);
    buffer->owner_ = std::move(owner);
    buffer->borrowed_ = pixels;
    return buffer;
}

PixelBuffer::PixelBuffer(std::shared_ptr<SharedMemory> memory, std::size_t offset, int width, int height,
                         std::size_t bytesPerRow, std::uint32_t pixelFormat)
    : memory_(std::move(memory)), offset_(offset), width_(width), height_(height), bytesPerRow_(bytesPerRow),
      pixelFormat_(pixelFormat) {}

PixelBuffer::~PixelBuffer() {
    // Runs on whichever thread drops the last reference. Without a recycler, the buffer's
    // reference to the memory is simply released.
    if (recycler_) recycler_(std::move(memory_));
}

bool PixelBuffer::lockBaseAddress(LockFlags flags) {
    // Borrowed pixels belong to their owner: they may be read, never written.
    std::uint8_t* mapping = memory_ ? memory_->map(flags == LockFlags::readWrite)
                            : flags == LockFlags::readOnly ? const_cast<std::uint8_t*>(borrowed_)
                                                           : nullptr;
    // A failed lock leaves the count alone, so it must not be paired with an unlock.
    if (!mapping) return false;
    // The address is stored before the count rises, so a thread that sees the first lock also
    // finds an address.
    base_.store(mapping + offset_);
    locks_.fetch_add(1);
    return true;
}

// Lowers the count but never below zero, so a surplus unlock does nothing. A failed exchange
// reloads the current count and tries again. The mapping itself stays, as it belongs to the
// memory.
void PixelBuffer::unlockBaseAddress(LockFlags) {
    int current = locks_.load();
    while (current > 0 && !locks_.compare_exchange_weak(current, current - 1)) {
    }
}

std::uint8_t* PixelBuffer::baseAddress() const { return locks_.load() > 0 ? base_.load() : nullptr; }

std::shared_ptr<PixelBufferPool> PixelBufferPool::create(const Attributes& attributes) {
    if (attributes.pixelFormat != PixelBuffer::formatType32BGRA || !dimensionsFit(attributes.width, attributes.height))
        return nullptr;
    return std::make_shared<PixelBufferPool>(attributes);
}

// The row length is fixed once, so blocks allocated by the pool share one size and a waiting block
// fits the next buffer.
PixelBufferPool::PixelBufferPool(const Attributes& attributes)
    : attributes_(attributes), bytesPerRow_(PixelBuffer::alignedBytesPerRow(attributes.width)) {}

PixelBufferPool::Result PixelBufferPool::createPixelBuffer(const AuxAttributes& aux) {
    std::shared_ptr<SharedMemory> memory;
    {
        MutexLock lock(mutex_);
        if (aux.allocationThreshold && outstanding_ >= *aux.allocationThreshold)
            return {nullptr, Status::wouldExceedAllocationThreshold};
        // Oldest first, and only once a few are in rotation: a buffer the last frame used may
        // still be read in another process.
        const std::size_t total = static_cast<std::size_t>(outstanding_) + free_.size();
        // With a threshold of 2, one buffer out and one block waiting, the total is 2, so the
        // waiting block is reused instead of allocating a third. A threshold of zero or less has
        // already returned above, so the cast gets a positive number.
        const bool atLimit = aux.allocationThreshold && total >= static_cast<std::size_t>(*aux.allocationThreshold);
        if (!free_.empty() && (free_.size() >= minimumRotation || atLimit)) {
            memory = std::move(free_.front());
            free_.pop_front();
        }
        // Counted before the mutex is released, so that concurrent callers cannot pass the
        // threshold together while memory is still being made.
        ++outstanding_;
    }
    if (!memory) memory = SharedMemory::create(bytesPerRow_ * static_cast<std::size_t>(attributes_.height));
    if (!memory) {
        MutexLock lock(mutex_);
        // Gives back the place reserved above; otherwise failed allocations would count against
        // the threshold for good.
        --outstanding_;
        return {nullptr, Status::allocationFailed};
    }
    // Reused memory is not cleared and may still show an earlier image, so the caller must write
    // the pixels it needs.
    auto buffer = std::make_shared<PixelBuffer>(std::move(memory), 0, attributes_.width, attributes_.height,
                                                bytesPerRow_, attributes_.pixelFormat);
    // Only a weak reference to the pool goes in, so buffers do not keep it alive. The pool must
    // itself be held by a shared_ptr, as create arranges, or that reference is empty.
    buffer->setRecycler(weakCall(weak_from_this(), &PixelBufferPool::recycle));
    return {std::move(buffer), Status::success};
}

int PixelBufferPool::outstanding() const {
    MutexLock lock(mutex_);
    // Includes buffers whose memory is still being allocated.
    return outstanding_;
}

void PixelBufferPool::recycle(std::shared_ptr<SharedMemory> memory) {
    MutexLock lock(mutex_);
    --outstanding_;
    // Added at the back, which makes the front the block that has waited longest.
    free_.push_back(std::move(memory));
}

}  // namespace platform::media
