#include "platform/screencapture/portal/PortalService.h"

#include "platform/base/Mutex.h"
#include "platform/screencapture/portal/PortalStream.h"

#include <cstdlib>
#include <string>

namespace platform::screencapture::portal {

namespace {

// What the picker shows for an entry whose size is not known yet.
constexpr int assumedWidth = 1920, assumedHeight = 1080;
constexpr const char* lastShared = "Last shared window or screen";

DesktopChoice choice(DesktopChoice::Case kind, std::string name, std::optional<std::string> detail, int width,
                     int height) {
    return {kind, std::move(name), std::move(detail), width, height};
}

// A grant of 2560 by 1440 reads "2560 × 1440"; the escaped bytes are the UTF-8 form of the sign.
std::string sizeText(const Grant& grant) {
    return std::to_string(grant.width) + " \xC3\x97 " + std::to_string(grant.height);  // ×
}

}  // namespace

class PortalService : public Service, public std::enable_shared_from_this<PortalService> {
public:
    explicit PortalService(PortalOptions options)
        : mainQueue_(std::move(options.mainQueue)),
          worker_(dispatch::makeSerialQueue("quillory.screencapture.portal", dispatch::Priority::utility)),
          parentWindow_(std::move(options.parentWindow)),
          monitors_(std::move(options.monitors)),
          stepLimit_(options.stepLimit) {
        mainQueue_->assertCurrent();
        std::optional<std::string> token;
        if (options.settings) token = options.settings->screenCastRestoreToken();
        std::weak_ptr<app::Settings> settings = options.settings;
        grants_ = std::make_shared<Grants>(token, [main = mainQueue_, settings](std::optional<std::string> token) {
            main->async([settings, token] {
                if (auto s = settings.lock()) s->setScreenCastRestoreToken(token);
            });
        });
    }

    // The desktop's windows are not for us to list: what it granted last, and the dialog.
    void getShareableContent(bool, bool, ContentCompletion completion) override {
        worker_->async([grants = grants_, limit = stepLimit_, completion = std::move(completion)] {
            OptionalError error;
            if (!screenCastProperty("AvailableSourceTypes", error, limit)) return completion({}, error);
            ShareableContent content;
            // Whether it is a window or a monitor the desktops do not tell reliably: its size they do.
            using Case = DesktopChoice::Case;
            if (auto grant = grants->last()) {
                content.desktopChoices.push_back(
                    choice(Case::lastGrant, lastShared, sizeText(*grant), grant->width, grant->height));
            } else if (grants->token()) {
                content.desktopChoices.push_back(
                    choice(Case::lastGrant, lastShared, std::nullopt, assumedWidth, assumedHeight));
            }
            content.desktopChoices.push_back(choice(Case::askTheDesktop, "Select a window or screen\xE2\x80\xA6",
                                                    std::nullopt, assumedWidth, assumedHeight));
            completion(std::move(content), std::nullopt);
        });
    }

    std::shared_ptr<Stream> makeStream(ContentFilter filter, StreamConfiguration configuration,
                                       std::weak_ptr<StreamDelegate> delegate) override {
        // Anything but the last grant is asked in the dialog.
        const bool restore = filter.desktopChoice && filter.desktopChoice->kind == DesktopChoice::Case::lastGrant;
        return portal::makeStream(std::move(filter), configuration, std::move(delegate), grants_, restore,
                                  parentWindow_ ? parentWindow_() : std::string(),
                                  monitors_ ? monitors_() : std::vector<Rect>{}, stepLimit_);
    }

    // The portal asks the user at each share that it cannot restore.
    bool preflightScreenCaptureAccess() override { return true; }
    bool requestScreenCaptureAccess() override { return true; }
    bool asksBeforeCapturing() const override { return true; }

private:
    std::shared_ptr<dispatch::Queue> mainQueue_;
    std::shared_ptr<dispatch::Queue> worker_;
    std::shared_ptr<Grants> grants_;
    const std::function<std::string()> parentWindow_;
    const std::function<std::vector<Rect>()> monitors_;
    const std::chrono::milliseconds stepLimit_;
};

// The portal's service or the fallback, chosen by the first question that needs one.
class WaylandService : public Service, public std::enable_shared_from_this<WaylandService> {
public:
    WaylandService(PortalOptions options, std::shared_ptr<Service> fallback)
        : limit_(options.stepLimit),
          portal_(std::make_shared<PortalService>(std::move(options))),
          fallback_(std::move(fallback)),
          worker_(dispatch::makeSerialQueue("quillory.screencapture.choice", dispatch::Priority::utility)) {}

    void getShareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                             ContentCompletion completion) override {
        worker_->async([self = shared_from_this(), excludeDesktopWindows, onScreenWindowsOnly,
                        completion = std::move(completion)]() mutable {
            self->chosen()->getShareableContent(excludeDesktopWindows, onScreenWindowsOnly, std::move(completion));
        });
    }
    // Asked only after a listing, which has chosen already; otherwise it chooses on the caller's thread.
    std::shared_ptr<Stream> makeStream(ContentFilter filter, StreamConfiguration configuration,
                                       std::weak_ptr<StreamDelegate> delegate) override {
        return chosen()->makeStream(std::move(filter), configuration, std::move(delegate));
    }
    // Both backends grant it; asking the portal here would block.
    bool preflightScreenCaptureAccess() override { return true; }
    bool requestScreenCaptureAccess() override { return true; }
    // Before the choice is made, as the portal would: nothing is lost by waiting for the capture.
    bool asksBeforeCapturing() const override {
        MutexLock lock(mutex_);
        return !choice_ || choice_->asksBeforeCapturing();
    }

private:
    std::shared_ptr<Service> chosen() {
        MutexLock lock(mutex_);
        if (!choice_) choice_ = screenCastPortalAvailable(limit_) ? portal_ : fallback_;
        return choice_;
    }

    const std::chrono::milliseconds limit_;
    std::shared_ptr<Service> portal_;
    std::shared_ptr<Service> fallback_;
    std::shared_ptr<dispatch::Queue> worker_;
    mutable Mutex mutex_;
    std::shared_ptr<Service> choice_ GUARDED_BY(mutex_);
};

bool isWaylandSession() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    // An empty WAYLAND_DISPLAY counts as unset. With XDG_SESSION_TYPE=x11 and
    // WAYLAND_DISPLAY=wayland-0 the answer is still true.
    const char* display = std::getenv("WAYLAND_DISPLAY");
    return (type && std::string(type) == "wayland") || (display && *display);
}

bool screenCastPortalAvailable(std::chrono::milliseconds limit) {
    OptionalError error;
    return screenCastProperty("version", error, limit).has_value();
}

std::shared_ptr<Service> makePortalService(PortalOptions options) {
    return std::make_shared<PortalService>(std::move(options));
}

std::shared_ptr<Service> makeWaylandService(PortalOptions options, std::shared_ptr<Service> fallback) {
    return std::make_shared<WaylandService>(std::move(options), std::move(fallback));
}

}  // namespace platform::screencapture::portal
