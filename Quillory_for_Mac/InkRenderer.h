#pragma once

#include "platform/base/ThreadAnnotations.h"
#include "platform/compositing/Image.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Timer.h"
#include "platform/web/WebView.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

// Obtains the iPad's ink as a picture: loads the overlay page in an invisible web view and keeps
// its latest snapshot. Lives on the main queue; only `latest()` is read elsewhere (the camera queue).
class InkRenderer : public std::enable_shared_from_this<InkRenderer> {
public:
    using OnConnected = std::function<void(bool)>;

    static constexpr int width = 1280;
    static constexpr int height = 720;
    static constexpr auto snapshotInterval = std::chrono::milliseconds(50);
    static constexpr auto reloadDelay = std::chrono::seconds(3);
    static constexpr auto requestTimeout = std::chrono::seconds(60);

    // Builds the view, starts loading the page and starts the snapshots.
    static std::shared_ptr<InkRenderer> make(std::shared_ptr<platform::dispatch::Queue> main,
                                             platform::web::WebEngine& engine, const std::string& address,
                                             OnConnected onConnected);

    // The page address for an overlay address: trimmed, "http://" in front when it has no "://";
    // none when that is no valid URL.
    static std::optional<std::string> pageAddress(const std::string& address);

    // The most recent ink picture, whole, or none. Any thread.
    platform::compositing::ImageRef latest() const { return latest_.load(); }

    // Stops snapshots, cancels loading, hides the view and drops `latest`. From then on the renderer
    // stays quiet: late reloads, snapshots and navigation reports are ignored.
    void stop();

    InkRenderer(std::shared_ptr<platform::dispatch::Queue> main, std::unique_ptr<platform::web::OffscreenWebView> web,
                OnConnected onConnected);

private:
    void start(const std::string& address);
    void snapshot();
    void navigationFinished();
    void navigationFailed();
    void scheduleReload();

    std::shared_ptr<platform::dispatch::Queue> main_;
    std::unique_ptr<platform::web::OffscreenWebView> web_;  // also stands for its window
    std::shared_ptr<platform::dispatch::TimerSource> timer_ GUARDED_BY(*main_);
    bool busy_ GUARDED_BY(*main_) = false;
    OnConnected onConnected_;
    platform::compositing::ImageHolder latest_;
    bool stopped_ GUARDED_BY(*main_) = false;
};
