#include "Model.h"

#include "CaptureSources.h"

#include "platform/base/WeakCall.h"
#include "platform/text/Text.h"

#include <chrono>

namespace {

constexpr auto reconnectDelay = std::chrono::seconds(3);
static_assert(platform::app::Settings::maxAddressLength == maxOverlayAddressLength);

}  // namespace

using platform::weakCall;

std::shared_ptr<Model> Model::make(std::shared_ptr<platform::dispatch::Queue> mainQueue, Platform platform) {
    auto model = std::make_shared<Model>(Passkey{}, std::move(mainQueue), std::move(platform));
    // Kept apart from the constructor because the handlers need weak_from_this, which works only
    // once the shared_ptr exists.
    model->init();
    return model;
}

Model::Model(Passkey, std::shared_ptr<platform::dispatch::Queue> mainQueue, Platform platform)
    : mainQueue_(std::move(mainQueue)), platform_(std::move(platform)) {
    mainQueue_->assertCurrent();
}

void Model::init() {
    // The order matters: parts exist before their handlers, the clipboard wins over the stored
    // address, and only then may sharing start.
    canRecord_ = platform_.screenCapture->preflightScreenCaptureAccess();
    // The camera controller first, then the link and the capture.
    platform_.camera.settings = platform_.settings;
    camera_ = VirtualCamera::make(mainQueue_, platform_.camera);
    sender_ = Sender::make(mainQueue_, platform_.connections);
    capture_ = Capture::make(mainQueue_, platform_.screenCapture, platform_.bundle->bundleIdentifier());
    testPattern_ = platform_.settings->testPattern();
    // A stored text too long for an overlay address is none, and the person is told why the field is empty.
    const auto stored = platform_.settings->address();
    address_ = stored.value.value_or("");
    if (stored.tooLong) error_ = storedAddressTooLongText;
    setSelected(platform_.settings->source());
    // The capture's picture path goes straight to the link and never touches the model.
    std::weak_ptr<Model> weak = weak_from_this();
    sender_->onState = weakCall(weak, &Model::linkStateChanged);
    capture_->onFrame = [sender = sender_](std::vector<std::uint8_t> data) { sender->sendFrame(std::move(data)); };
    capture_->canSend = [sender = sender_] { return sender->canSend(); };
    capture_->onStop = weakCall(weak, &Model::captureStopped);
    pasteAddress();
    if (testPattern_ && !address_.empty()) startSending();
}

template <typename T>
void Model::assign(T& field, const T& value, Field which) {
    // Setting an equal value is silent. Otherwise the field changes before onChange is called, so
    // the handler reads the new value.
    if (field == value) return;
    field = value;
    if (onChange) onChange(which);
}

void Model::setAddress(const std::string& value) {
    mainQueue_->assertCurrent();
    platform_.settings->setAddress(value);
    assign(address_, value, Field::address);
}

void Model::setSelected(const std::optional<std::string>& value) {
    mainQueue_->assertCurrent();
    platform_.settings->setSource(value);
    assign(selected_, value, Field::selected);
}

void Model::setSources(std::vector<Source> value) { assign(sources_, value, Field::sources); }
void Model::setSending(bool value) { assign(sending_, value, Field::sending); }
void Model::setStatus(const Sender::State& value) { assign(status_, value, Field::status); }
void Model::setError(const std::optional<std::string>& value) { assign(error_, value, Field::error); }
void Model::setCanRecord(bool value) { assign(canRecord_, value, Field::canRecord); }
void Model::setStarting(bool value) { assign(starting_, value, Field::starting); }

std::optional<Source> Model::selectedSource() const {
    if (!selected_) return std::nullopt;
    for (const auto& source : sources_) {
        if (source.isNamedBy(*selected_)) return source;
    }
    return std::nullopt;
}

std::string Model::pictureName() const {
    if (testPattern_) return testPatternName;
    // What the desktop's dialog granted says more than the entry that opened it.
    if (sharedName_) return *sharedName_;
    if (auto source = selectedSource()) return source->title;
    return "";
}

void Model::startSending() {
    mainQueue_->assertCurrent();
    if (error_) setError(std::nullopt);
    const auto source = selectedSource();
    sharedName_.reset();
    // Where the desktop asks the person what to share, the capture comes first: the iPad is called
    // once pictures can go, with the name of what was granted.
    const bool captureFirst = !testPattern_ && source && platform_.screenCapture->asksBeforeCapturing();
    if (!captureFirst) {
        sender_->start(address_, pictureName());
        linkStarted_ = true;
    }
    setSending(true);
    std::weak_ptr<Model> weak = weak_from_this();
    mainQueue_->async([weak, source] {
        auto self = weak.lock();
        if (!self) return;
        if (self->testPattern_) {
            self->capture_->startTestPattern();
        } else if (source) {
            self->startCapture(source->kind);
        } else {
            self->setError(pickFirstText);
            self->stopSending();
        }
    });
}

void Model::startCapture(Source::Kind kind) {
    const unsigned attempt = ++captureStarts_;
    if (sending_ && platform_.screenCapture->asksBeforeCapturing()) setStarting(true);
    capture_->start(kind, weakCall(weak_from_this(), &Model::captureStarted, attempt));
}

void Model::captureStarted(unsigned attempt, platform::OptionalError error) {
    mainQueue_->assertCurrent();
    if (!sending_) {
        // Sharing was stopped while this start was still under way: nothing would stop it.
        if (!error) capture_->stop([] {});
        return;
    }
    // A later start replaced this one; it reports for itself.
    if (attempt != captureStarts_) return;
    setStarting(false);
    if (error) {
        setError(error->localizedDescription);
        stopSending();
        return;
    }
    sharedName_ = capture_->sharedName();
    if (!linkStarted_) {
        sender_->start(address_, pictureName());
        linkStarted_ = true;
    } else if (platform_.screenCapture->asksBeforeCapturing()) {
        const auto source = selectedSource();
        const auto name = sharedName_ ? *sharedName_ : source ? source->title : std::string();
        sender_->sendJSON({{"type", "source"}, {"name", name}});
    }
    // What the desktop granted is listed from now on: show it without waiting for a refresh.
    if (sharedName_) refresh();
}

void Model::stopSending() {
    mainQueue_->assertCurrent();
    setSending(false);
    setStarting(false);
    linkStarted_ = false;
    if (reconnectTask_) reconnectTask_->cancel();
    mainQueue_->async(weakCall(weak_from_this(), [](Model& self) { self.capture_->stop([] {}); }));
    sender_->stop();
}

void Model::linkStateChanged(const Sender::State& state) {
    mainQueue_->assertCurrent();
    setStatus(state);
    if (state.kind() == Sender::State::Case::failed && sending_) scheduleReconnect();
}

void Model::scheduleReconnect() {
    // A new failure restarts the wait, so two failures one second apart lead to one attempt, 3
    // seconds after the second.
    if (reconnectTask_) reconnectTask_->cancel();
    std::weak_ptr<Model> weak = weak_from_this();
    // The cancellation keeps a cancelled sleep from waking the task at all.
    reconnectTask_ = mainQueue_->afterCancellable(
        reconnectDelay,
        [weak] {
            auto self = weak.lock();
            if (!self || !self->sending_) return;
            // The address and name are read when the wait ends, so changes made meanwhile are
            // used. Only the link is restarted; the capture is left as it is.
            self->sender_->start(self->address_, self->pictureName());
        },
        /*continuousClock=*/true);
}

void Model::captureStopped(const std::optional<std::string>& message) {
    mainQueue_->assertCurrent();
    // Once sharing has been stopped, a late notice must not put up an error.
    if (!sending_) return;
    setError(message);
    stopSending();
}

void Model::selectionChanged() {
    mainQueue_->assertCurrent();
    if (!sending_) return;
    const auto source = selectedSource();
    if (!source) return;
    sharedName_.reset();
    // Where the desktop asks first, the iPad hears the name once the capture runs on it.
    if (!platform_.screenCapture->asksBeforeCapturing())
        sender_->sendJSON({{"type", "source"}, {"name", source->title}});
    mainQueue_->async(weakCall(weak_from_this(), &Model::startCapture, source->kind));
}

void Model::refresh() {
    mainQueue_->assertCurrent();
    setCanRecord(platform_.screenCapture->preflightScreenCaptureAccess());
    // Without permission no list is requested, and the previous one stays.
    if (!canRecord_) return;
    std::weak_ptr<Model> weak = weak_from_this();
    listSources(
        platform_.screenCapture, platform_.bundle->bundleIdentifier(),
        [weak](std::vector<Source> list, platform::OptionalError error) {
            auto self = weak.lock();
            if (!self) return;
            self->mainQueue_->assertCurrent();
            if (error) {
                self->setError(error->localizedDescription);
                return;
            }
            self->setSources(std::move(list));
            // A selection that is still listed is kept. Otherwise the first entry is taken, which
            // is a display if there is one, or none for an empty list. The new list must be set
            // before this check.
            if (!self->selectedSource()) {
                const auto& sources = self->sources_;
                self->setSelected(sources.empty() ? std::nullopt : std::optional<std::string>(sources.front().id()));
            }
        },
        mainQueue_);
}

void Model::requestScreenRecording() {
    mainQueue_->assertCurrent();
    if (!platform_.screenCapture->requestScreenCaptureAccess()) {
        platform_.workspace->openURL(platform::app::Workspace::screenRecordingSettings);
    }
    // Read again after the request, since the answer may have changed the permission.
    setCanRecord(platform_.screenCapture->preflightScreenCaptureAccess());
}

void Model::pasteAddress() {
    mainQueue_->assertCurrent();
    const auto text = platform_.pasteboard->string();
    if (!text) return;
    if (!parseOverlayAddress(*text)) return;
    if (text->find(":8765/") == std::string::npos && text->rfind("http://", 0) != 0) return;
    const auto result = platform::text::trimmed(*text);
    if (result != address_) setAddress(result);
}
