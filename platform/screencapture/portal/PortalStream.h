#pragma once

// The portal backend's own parts; not part of the interface.
#include "platform/base/Error.h"
#include "platform/base/Mutex.h"
#include "platform/screencapture/ScreenCapture.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform::screencapture::portal {

inline constexpr const char* errorDomain = "platform.screencapture.portal";

enum class ErrorCode { portalMissing = 1, refused, failed, closedByDesktop, pipewireLost, noPictures };

platform::Error makeError(ErrorCode code, const std::string& detail = {});

// The ScreenCast portal's property `name` (a uint32), asked on the session bus with a bounded wait;
// none and `error` set when there is no bus or no portal.
std::optional<std::uint32_t> screenCastProperty(const char* name, OptionalError& error);

// What the desktop granted, by its stream's size.
struct Grant {
    int width = 0;
    int height = 0;
    bool operator==(const Grant&) const = default;
};

// The restore token and the last grant, shared by the service and its streams (any thread).
class Grants {
public:
    using Persist = std::function<void(std::optional<std::string> token)>;
    Grants(std::optional<std::string> token, Persist persist) : token_(std::move(token)), persist_(std::move(persist)) {}

    std::optional<std::string> token() const;
    std::optional<Grant> last() const;
    // A session started: its token replaces the old one (each is good for one restore).
    void granted(std::optional<std::string> token, Grant grant);

private:
    mutable Mutex mutex_;
    std::optional<std::string> token_ GUARDED_BY(mutex_);
    std::optional<Grant> last_ GUARDED_BY(mutex_);
    const Persist persist_;
};

// A stream of the portal: `restore` asks for the grant the token names, otherwise the dialog.
std::shared_ptr<Stream> makeStream(ContentFilter filter, StreamConfiguration configuration,
                                   std::weak_ptr<StreamDelegate> delegate, std::shared_ptr<Grants> grants, bool restore);

}  // namespace platform::screencapture::portal
