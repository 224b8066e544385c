#pragma once

#include "platform/media/PixelBuffer.h"

#include <cstdint>
#include <memory>

namespace platform::media {

// What a video sample holds: its codec (pixel format) and size. Immutable.
class VideoFormatDescription {
public:
    struct Dimensions {
        std::int32_t width = 0;
        std::int32_t height = 0;
        bool operator==(const Dimensions&) const = default;
    };

    // None for a size that is not positive.
    static std::shared_ptr<const VideoFormatDescription> create(std::uint32_t codecType, std::int32_t width,
                                                                std::int32_t height);
    static std::shared_ptr<const VideoFormatDescription> createForImageBuffer(const PixelBuffer& imageBuffer);

    std::uint32_t codecType() const { return codecType_; }
    Dimensions dimensions() const { return dimensions_; }
    bool matchesImageBuffer(const PixelBuffer& imageBuffer) const;
    bool operator==(const VideoFormatDescription&) const = default;

    VideoFormatDescription(std::uint32_t codecType, Dimensions dimensions)
        : codecType_(codecType), dimensions_(dimensions) {}

private:
    std::uint32_t codecType_;
    Dimensions dimensions_;
};

}  // namespace platform::media
