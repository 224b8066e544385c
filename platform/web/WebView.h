#pragma once

#include "platform/base/Error.h"
#include "platform/compositing/Image.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace platform::web {

// A web view in a window that is never visible: it draws no background of its own, so whatever the
// page leaves transparent stays transparent in its snapshots. Lives on the main thread.
class OffscreenWebView {
public:
    using Finished = std::function<void()>;
    using Failed = std::function<void(const Error&)>;
    using SnapshotCompletion = std::function<void(compositing::ImageRef)>;

    virtual ~OffscreenWebView() = default;

    // Set once, before the first load. Each navigation ends in exactly one of them, on the main thread;
    // a load cancelled by stopLoading() ends as a failure too.
    virtual void setNavigationHandlers(Finished finished, Failed failed) = 0;

    // `url` is a URL the caller has checked. A navigation still loading after `timeout` fails.
    virtual void load(const std::string& url, std::chrono::milliseconds timeout) = 0;
    // Loads the last requested page again, with the same timeout.
    virtual void reload() = 0;
    virtual void stopLoading() = 0;

    // The current rendering, alpha kept; none when it could not be taken. The completion always comes
    // later, on the main thread, never from inside this call.
    virtual void takeSnapshot(SnapshotCompletion completion) = 0;

    // Puts the window up, out of sight, so the page renders; orderOut() takes it down.
    virtual void orderFront() = 0;
    virtual void orderOut() = 0;
};

// Makes the off-screen views; chosen at the process entry and handed down.
class WebEngine {
public:
    virtual ~WebEngine() = default;
    virtual std::unique_ptr<OffscreenWebView> makeOffscreenView(int width, int height) = 0;
};

}  // namespace platform::web
