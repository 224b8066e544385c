#pragma once

#include "platform/web/WebView.h"

#include <deque>
#include <vector>

namespace platform::web::testing {

// What a fake view was asked and what it holds; the test drives the navigation reports and the
// snapshot completions. Outlives the view, so a test can look after the owner let go of it.
struct FakeViewState {
    int width = 0;
    int height = 0;
    std::vector<std::string> loads;
    int reloads = 0;
    int stops = 0;
    int snapshotRequests = 0;
    bool front = false;
    bool destroyed = false;
    OffscreenWebView::Finished finished;
    OffscreenWebView::Failed failed;
    std::deque<OffscreenWebView::SnapshotCompletion> pendingSnapshots;

    void finishNavigation() const {
        if (finished) finished();
    }
    void failNavigation(const Error& error = Error("platform.web", -1004, "Could not connect to the server.")) const {
        if (failed) failed(error);
    }
    // Completes the oldest snapshot request; false when none is pending.
    bool completeSnapshot(compositing::ImageRef image) {
        if (pendingSnapshots.empty()) return false;
        auto completion = std::move(pendingSnapshots.front());
        pendingSnapshots.pop_front();
        completion(std::move(image));
        return true;
    }
};

class FakeOffscreenWebView : public OffscreenWebView {
public:
    explicit FakeOffscreenWebView(std::shared_ptr<FakeViewState> state) : state_(std::move(state)) {}
    ~FakeOffscreenWebView() override { state_->destroyed = true; }

    void setNavigationHandlers(Finished finished, Failed failed) override {
        state_->finished = std::move(finished);
        state_->failed = std::move(failed);
    }
    void load(const std::string& url, std::chrono::milliseconds) override { state_->loads.push_back(url); }
    void reload() override { ++state_->reloads; }
    void stopLoading() override { ++state_->stops; }
    void takeSnapshot(SnapshotCompletion completion) override {
        ++state_->snapshotRequests;
        state_->pendingSnapshots.push_back(std::move(completion));
    }
    void orderFront() override { state_->front = true; }
    void orderOut() override { state_->front = false; }

private:
    std::shared_ptr<FakeViewState> state_;
};

class FakeWebEngine : public WebEngine {
public:
    std::unique_ptr<OffscreenWebView> makeOffscreenView(int width, int height) override {
        auto state = std::make_shared<FakeViewState>();
        state->width = width;
        state->height = height;
        views.push_back(state);
        return std::make_unique<FakeOffscreenWebView>(std::move(state));
    }

    // Every view made, oldest first.
    std::vector<std::shared_ptr<FakeViewState>> views;
};

}  // namespace platform::web::testing
