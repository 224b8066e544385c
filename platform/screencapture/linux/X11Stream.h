#pragma once

#include "platform/screencapture/ScreenCapture.h"

namespace platform::screencapture::x11 {

// A capture stream on its own connection and thread.
std::shared_ptr<Stream> makeStream(std::string displayName, ContentFilter filter, StreamConfiguration configuration,
                                   std::weak_ptr<StreamDelegate> delegate);

}  // namespace platform::screencapture::x11
