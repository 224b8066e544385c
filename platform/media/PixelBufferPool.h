#pragma once

#include "platform/base/Mutex.h"
#include "platform/media/PixelBuffer.h"

#include <deque>
#include <memory>
#include <optional>

namespace platform::media {

// Buffers of one size and format whose memory is reused once they are released. Thread-safe.
class PixelBufferPool : public std::enable_shared_from_this<PixelBufferPool> {
public:
    struct Attributes {
        int width = 0;
        int height = 0;
        std::uint32_t pixelFormat = 0;
        // Memory that other processes can map (every buffer here is; kept for the callers' intent).
        bool shareable = true;
    };
    struct AuxAttributes {
        // Taking a buffer fails while this many of the pool's buffers are still out.
        std::optional<int> allocationThreshold;
    };
    enum class Status { success, wouldExceedAllocationThreshold, allocationFailed };
    struct Result {
        std::shared_ptr<PixelBuffer> buffer;
        Status status = Status::allocationFailed;
    };

    // None when the attributes describe no buffer that can be made.
    static std::shared_ptr<PixelBufferPool> create(const Attributes& attributes);

    Result createPixelBuffer(const AuxAttributes& aux = {});
    const Attributes& attributes() const { return attributes_; }
    int outstanding() const;
    // Released buffers are reused once this many wait, oldest first.
    static constexpr std::size_t minimumRotation = 3;

    explicit PixelBufferPool(const Attributes& attributes);

private:
    void recycle(std::shared_ptr<SharedMemory> memory);

    Attributes attributes_;
    std::size_t bytesPerRow_;
    mutable Mutex mutex_;
    int outstanding_ GUARDED_BY(mutex_) = 0;
    std::deque<std::shared_ptr<SharedMemory>> free_ GUARDED_BY(mutex_);
};

}  // namespace platform::media
