#pragma once

#include "platform/screencapture/ScreenCapture.h"

#include <optional>
#include <string>

namespace platform::screencapture::x11 {

// A capture stream on its own connection and thread. A display stream never shows the windows of
// `ownProcessID`, nor those of the processes owning the filter's excluded windows.
std::shared_ptr<Stream> makeStream(std::string displayName, ContentFilter filter, StreamConfiguration configuration,
                                   std::weak_ptr<StreamDelegate> delegate, std::optional<int> ownProcessID);

}  // namespace platform::screencapture::x11
