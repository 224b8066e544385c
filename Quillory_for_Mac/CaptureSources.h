#pragma once

#include "Source.h"
#include "platform/base/Error.h"
#include "platform/dispatch/Queue.h"
#include "platform/screencapture/ScreenCapture.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using SourcesCompletion = std::function<void(std::vector<Source> sources, platform::OptionalError error)>;

// What can be shown right now: displays first, then the shares the desktop decides, then the windows
// sorted by title. Fails with the service's error unchanged. Completes on `completionQueue`, or
// without one on the service's worker.
void listSources(std::shared_ptr<platform::screencapture::Service> service,
                 std::optional<std::string> ownBundleIdentifier, SourcesCompletion completion,
                 std::shared_ptr<platform::dispatch::Queue> completionQueue = nullptr);

// The same list made from content already at hand.
std::vector<Source> makeSources(const platform::screencapture::ShareableContent& content,
                                const std::optional<std::string>& ownBundleIdentifier);

// Whether `window` belongs to the application `bundleIdentifier` (none: a window without an owner).
bool ownedBy(const platform::screencapture::Window& window, const std::optional<std::string>& bundleIdentifier);
