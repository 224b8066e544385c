#pragma once

// The portal backend's own parts; not part of the interface.
#include "platform/base/Error.h"
#include "platform/base/Mutex.h"
#include "platform/screencapture/ScreenCapture.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::screencapture::portal {

inline constexpr const char* errorDomain = "platform.screencapture.portal";

enum class ErrorCode { portalMissing = 1, refused, failed, closedByDesktop, pipewireLost, noPictures, noAnswer };

platform::Error makeError(ErrorCode code, const std::string& detail = {});

// The ScreenCast portal's property `name` (a uint32), asked on the session bus with a wait of at
// most `limit`; none and `error` set when there is no bus, no portal or no answer.
std::optional<std::uint32_t> screenCastProperty(const char* name, OptionalError& error,
                                                std::chrono::milliseconds limit);

// What the desktop granted: the size of its pictures and what it is, as the tablet is told.
struct Grant {
    int width = 0;
    int height = 0;
    std::string name;
    bool operator==(const Grant&) const = default;
};

// The restore token and the last grant, shared by the service and its streams (any thread).
class Grants {
public:
    using Persist = std::function<void(std::optional<std::string> token)>;
    Grants(std::optional<std::string> token, Persist persist)
        : token_(std::move(token)), persist_(std::move(persist)) {}

    std::optional<std::string> token() const;
    std::optional<Grant> last() const;
    // A session started: its token replaces the old one (each is good for one restore).
    void granted(std::optional<std::string> token, Grant grant);
    // The granted pictures' real size, once they come (a window inside a whole-screen buffer).
    void resized(int width, int height);

private:
    mutable Mutex mutex_;
    std::optional<std::string> token_ GUARDED_BY(mutex_);
    std::optional<Grant> last_ GUARDED_BY(mutex_);
    const Persist persist_;
};

// How long a portal step that needs no answer from the person may take.
inline constexpr std::chrono::milliseconds defaultStepLimit{10000};

// A stream of the portal: `restore` asks for the grant the token names, otherwise the dialog.
// `parentWindow` is the portal's handle of the window the dialog belongs to ("" for none).
std::shared_ptr<Stream> makeStream(ContentFilter filter, StreamConfiguration configuration,
                                   std::weak_ptr<StreamDelegate> delegate, std::shared_ptr<Grants> grants, bool restore,
                                   std::string parentWindow, std::vector<Rect> monitors,
                                   std::chrono::milliseconds stepLimit);

// The same stream's PipeWire side alone, reading node `node` of the session's PipeWire daemon:
// what a producer's buffers and their metadata make of the pictures, without a desktop. The
// pictures' sizes go to `grants` as a share's do.
std::shared_ptr<Stream> makeNodeStream(ContentFilter filter, StreamConfiguration configuration,
                                       std::weak_ptr<StreamDelegate> delegate, std::uint32_t node,
                                       std::shared_ptr<Grants> grants = nullptr);

}  // namespace platform::screencapture::portal
