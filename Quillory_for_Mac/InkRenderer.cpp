/*
 * Loads a page into an offscreen web view and copies what it shows into latest_ at a fixed pace.
 * Navigation reports go to onConnected_, and a failed load is tried again after a delay. Work runs
 * on main_; callbacks that may arrive after stop() check stopped_ first.
 */
#include "InkRenderer.h"

#include "platform/base/WeakCall.h"
#include "platform/text/Text.h"

using platform::weakCall;

std::shared_ptr<InkRenderer> InkRenderer::make(std::shared_ptr<platform::dispatch::Queue> main,
                                               platform::web::WebEngine& engine, const std::string& address,
                                               OnConnected onConnected) {
    main->assertCurrent();
    auto renderer = std::make_shared<InkRenderer>(std::move(main), engine.makeOffscreenView(width, height),
                                                  std::move(onConnected));
    // Kept out of the constructor because weak_from_this yields nothing until the shared_ptr
    // exists.
    renderer->start(address);
    return renderer;
}

InkRenderer::InkRenderer(std::shared_ptr<platform::dispatch::Queue> main,
                         std::unique_ptr<platform::web::OffscreenWebView> web, OnConnected onConnected)
    : main_(std::move(main)), web_(std::move(web)), onConnected_(std::move(onConnected)) {}

std::optional<std::string> InkRenderer::pageAddress(const std::string& address) {
    auto text = platform::text::trimmed(address);
    // An address that names its own scheme, such as https, keeps it.
    if (text.find("://") == std::string::npos) text = "http://" + text;
    if (!platform::text::parseUrl(text)) return std::nullopt;
    return text;
}

void InkRenderer::start(const std::string& address) {
    main_->assertCurrent();
    std::weak_ptr<InkRenderer> weak = weak_from_this();
    // Installed before the load so that no report is missed.
    web_->setNavigationHandlers(weakCall(weak, &InkRenderer::navigationFinished),
                                weakCall(weak,
                                         [](InkRenderer& self, const platform::Error&) { self.navigationFailed(); }));
    web_->orderFront();

    // An invalid address loads nothing and is not reported here; the snapshot timer starts all the
    // same.
    if (auto page = pageAddress(address)) web_->load(*page, requestTimeout);

    timer_ = platform::dispatch::TimerSource::make(main_);
    timer_->schedule(snapshotInterval, main_->now() + snapshotInterval);
    // The timer fires on the main queue itself.
    timer_->setHandler(weakCall(weak, &InkRenderer::snapshot));
    timer_->resume();
}

void InkRenderer::snapshot() {
    main_->assertCurrent();
    // One snapshot at a time: if one begun at 0 ms takes 120 ms, the ticks at 50 and 100 are
    // skipped and the next begins at 150.
    if (busy_ || stopped_) return;
    busy_ = true;
    std::weak_ptr<InkRenderer> weak = weak_from_this();
    web_->takeSnapshot([weak](platform::compositing::ImageRef image) {
        auto self = weak.lock();
        if (!self) return;
        self->main_->assertCurrent();
        // Cleared even when no image came, or no further snapshot would be taken. The previous
        // picture then stays in latest_.
        self->busy_ = false;
        // A snapshot that was in flight when stop() came must not bring a picture back.
        if (image && !self->stopped_) self->latest_.store(std::move(image));
    });
}

void InkRenderer::navigationFinished() {
    main_->assertCurrent();
    if (stopped_) return;
    if (onConnected_) onConnected_(true);
}

void InkRenderer::navigationFailed() {
    main_->assertCurrent();
    // The load that stop() cancels reports itself as failed; a stopped renderer says nothing.
    if (stopped_) return;
    if (onConnected_) onConnected_(false);
    // Each reload that fails comes back here, so the attempts go on until one succeeds or stop()
    // is called.
    scheduleReload();
}

void InkRenderer::scheduleReload() {
    auto reload = [](InkRenderer& self) {
        self.main_->assertCurrent();
        // stop() does not cancel the waiting reload, so the flag is checked when it fires.
        if (!self.stopped_) self.web_->reload();
    };
    main_->after(reloadDelay, weakCall(weak_from_this(), reload));
}

void InkRenderer::stop() {
    main_->assertCurrent();
    // Set first, because cancelling the load below can itself produce a failure report.
    stopped_ = true;
    if (timer_) timer_->cancel();
    timer_.reset();
    web_->stopLoading();
    web_->orderOut();
    latest_.clear();
}
