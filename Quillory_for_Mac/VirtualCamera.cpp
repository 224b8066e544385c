#include "VirtualCamera.h"

#include "platform/base/WeakCall.h"

#include <algorithm>

namespace {

// Case-insensitive search for "virtual". Letters are folded the ASCII way: the word is ASCII, and
// folding its letters does not depend on the locale.
bool namesVirtual(const std::string& name) {
    static constexpr std::string_view word = "virtual";
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    auto found = std::search(name.begin(), name.end(), word.begin(), word.end(),
                             [&](char a, char b) { return fold(a) == b; });
    return found != name.end();
}

}  // namespace

using platform::weakCall;

std::shared_ptr<VirtualCamera> VirtualCamera::make(std::shared_ptr<platform::dispatch::Queue> mainQueue,
                                                   Platform platform) {
    auto camera = std::make_shared<VirtualCamera>(Passkey{}, std::move(mainQueue), std::move(platform));
    camera->init();
    return camera;
}

VirtualCamera::VirtualCamera(Passkey, std::shared_ptr<platform::dispatch::Queue> mainQueue, Platform platform)
    : mainQueue_(std::move(mainQueue)), platform_(std::move(platform)) {
    mainQueue_->assertCurrent();
}

VirtualCamera::~VirtualCamera() {
    // A turn-on still waiting for the camera list must not leave its sink started.
    if (afterDiscovery_) afterDiscovery_->sink->stop();
    if (devicesListener_)
        platform_.hardware->removePropertyListener(platform::camio::kObjectSystemObject,
                                                   {platform::camio::kHardwarePropertyDevices}, devicesListener_);
}

void VirtualCamera::init() {
    // The saved choice is taken as it is, not written back.
    pipeline_ = Pipeline::make(mainQueue_, platform_.capture);
    std::weak_ptr<VirtualCamera> weak = weak_from_this();
    pipeline_->onFailure = weakCall(weak, &VirtualCamera::pipelineFailed);
    cameraID_ = savedID_ = platform_.settings->cameraID();
    // Discovery can take seconds (a PipeWire daemon that does not answer): the list comes later.
    devices_ = platform_.capture->watchVideoDevices(mainQueue_, weakCall(weak, &VirtualCamera::refreshCameras));
    lookup_ = platform_.lookup ? platform_.lookup
                               : platform::dispatch::makeSerialQueue("quillory.mac.camera.lookup",
                                                                     platform::dispatch::Priority::userInitiated);
    // Installed once the lookup finds the device, off the main queue.
    if (!inApplications())
        install_ = Install::notInApplications();
    else
        devicesChanged();
    // The extension's service may come up after the app (login order), or end.
    platform_.hardware->addPropertyListener(
        platform::camio::kObjectSystemObject, {platform::camio::kHardwarePropertyDevices}, mainQueue_,
        [weak](platform::camio::ObjectID, const std::vector<platform::camio::PropertyAddress>&) {
            if (auto self = weak.lock()) self->devicesChanged();
        },
        devicesListener_);
}

void VirtualCamera::devicesChanged() {
    mainQueue_->assertCurrent();
    lookup_->async([weak = weak_from_this(), hardware = platform_.hardware, main = mainWeakly()] {
        std::optional<platform::camio::ObjectID> device;
        if (auto found = SinkWriter::findCameraDevice(*hardware)) device = found->device;
        if (auto queue = main.lock()) queue->async(weakCall(weak, &VirtualCamera::extensionFound, device));
    });
}

void VirtualCamera::extensionFound(std::optional<platform::camio::ObjectID> device) {
    mainQueue_->assertCurrent();
    // A device that was not there at the last look: the extension has (re)started, and what was
    // said about it not being there is no longer true.
    const bool back = device && device != present_;
    present_ = device;
    if (back && (errorCause_ == ErrorCause::notReady || (errorCause_ == ErrorCause::extensionGone && !running_)))
        setError(std::nullopt);
    if (inApplications()) {
        if (device)
            setInstall(Install::installed());
        else if (install_ == Install::installed())
            setInstall(Install::unknown());
    }
    if (!running_ || feeding_ == device) return;
    // The extension that the sink fed has ended (its transport is gone): frames have nowhere to go
    // until one is back.
    feeding_.reset();
    if (!device) {
        setError(std::string(extensionGoneText), ErrorCause::extensionGone);
        return;
    }
    // One is there (started again by the system or by an activation): feed it.
    lookup_->async([weak = weak_from_this(), hardware = platform_.hardware, clock = platform_.clock, main = mainWeakly()] {
        auto sink = SinkWriter::open(hardware, clock);
        auto queue = main.lock();
        if (!queue) return sink ? sink->stop() : void();
        queue->async([weak, sink] {
            auto self = weak.lock();
            if (!sink) return;
            if (!self || !self->running_) return sink->stop();
            if (self->feeding_) return sink->detach();  // another one took over meanwhile
            self->feeding_ = sink->device;
            self->pipeline_->replaceSink(sink);
            if (self->error_ == std::optional<std::string>(extensionGoneText)) self->setError(std::nullopt);
        });
    });
}

bool VirtualCamera::inApplications() const {
    const auto bundle = platform_.extensions->bundlePath();
    const auto folder = platform_.extensions->applicationsFolder();
    return bundle.compare(0, folder.size(), folder) == 0;
}

template <typename T>
void VirtualCamera::assign(T& field, const T& value, Field which) {
    if (field == value) return;
    field = value;
    if (onChange) onChange(which);
}

void VirtualCamera::setInstall(const Install& value) { assign(install_, value, Field::install); }
void VirtualCamera::setRunning(bool value) { assign(running_, value, Field::running); }
void VirtualCamera::setCameras(std::vector<platform::avcapture::CaptureDeviceRef> value) {
    // Each discovery makes new device objects: the same webcams, named the same, are no change.
    auto same = [](const auto& a, const auto& b) {
        return a->uniqueID() == b->uniqueID() && a->localizedName() == b->localizedName();
    };
    if (std::equal(cameras_.begin(), cameras_.end(), value.begin(), value.end(), same)) return;
    cameras_ = std::move(value);
    if (onChange) onChange(Field::cameras);
}
void VirtualCamera::setError(const std::optional<std::string>& value, ErrorCause cause) {
    errorCause_ = value ? cause : ErrorCause::other;
    assign(error_, value, Field::error);
}

void VirtualCamera::dropUntrueError() {
    if (error_ && errorCause_ == ErrorCause::noCamera && !cameras_.empty()) setError(std::nullopt);
}
void VirtualCamera::setInkConnected(bool value) { assign(inkConnected_, value, Field::inkConnected); }

void VirtualCamera::setCameraID(const std::optional<std::string>& value) {
    mainQueue_->assertCurrent();
    platform_.settings->setCameraID(value);
    savedID_ = value;
    assign(cameraID_, value, Field::cameraID);
    // Another webcam chosen: what the last one could not do says nothing about it.
    if (error_ && errorCause_ == ErrorCause::webcam && value != failedCamera_) setError(std::nullopt);
    dropUntrueError();
}

void VirtualCamera::refreshCameras(const std::vector<platform::avcapture::CaptureDeviceRef>& discovered) {
    mainQueue_->assertCurrent();
    std::vector<platform::avcapture::CaptureDeviceRef> kept;
    for (const auto& device : discovered) {
        const auto& name = device->localizedName();
        if (name == cameraName || namesVirtual(name)) continue;
        kept.push_back(device);
    }
    setCameras(kept);
    const bool savedListed =
        savedID_ && std::any_of(kept.begin(), kept.end(), [&](const auto& d) { return d->uniqueID() == *savedID_; });
    const auto first = kept.empty() ? std::nullopt : std::optional(kept.front()->uniqueID());
    if (savedListed)
        assign(cameraID_, savedID_, Field::cameraID);
    else if (!discovered_ || (!savedID_ && first))
        setCameraID(first);  // as at start-up, or nothing to keep: the first one is chosen and saved
    else
        assign(cameraID_, first, Field::cameraID);  // away for a moment, maybe: the saved choice stays
    dropUntrueError();
    discovered_ = true;
    if (auto waiting = std::exchange(afterDiscovery_, std::nullopt))
        finishTurnOn(waiting->granted, waiting->address, waiting->sink);
}

platform::avcapture::CaptureDeviceRef VirtualCamera::chosenCamera() const {
    if (!cameraID_) return nullptr;
    auto chosen = std::find_if(cameras_.begin(), cameras_.end(), [&](const auto& d) { return d->uniqueID() == *cameraID_; });
    return chosen == cameras_.end() ? nullptr : *chosen;
}

void VirtualCamera::installExtension() {
    mainQueue_->assertCurrent();
    if (!inApplications()) {
        setInstall(Install::notInApplications());
        return;
    }
    platform_.extensions->submitActivationRequest(extensionIdentifier, mainQueue_, weak_from_this());
}

VirtualCamera::ReplacementAction VirtualCamera::actionForReplacingExtension(
    const platform::sysext::ExtensionProperties&, const platform::sysext::ExtensionProperties&) {
    // Older or newer, the application's own version replaces it.
    return ReplacementAction::replace;
}

void VirtualCamera::later(std::function<void(VirtualCamera&)> apply) {
    mainQueue_->async(weakCall(weak_from_this(), std::move(apply)));
}

void VirtualCamera::requestNeedsUserApproval() {
    later([](VirtualCamera& self) { self.setInstall(Install::needsApproval()); });
}

void VirtualCamera::requestDidFinishWithResult(Result) {
    // Also when the change completes only after a restart.
    later([](VirtualCamera& self) { self.setInstall(Install::installed()); });
}

void VirtualCamera::requestDidFailWithError(const platform::Error& error) {
    later([message = error.localizedDescription](VirtualCamera& self) { self.setInstall(Install::failed(message)); });
}

void VirtualCamera::turnOn(const std::string& address) {
    mainQueue_->assertCurrent();
    setError(std::nullopt);
    lookup_->async([weak = weak_from_this(), hardware = platform_.hardware, clock = platform_.clock, main = mainWeakly(),
                    address] {
        platform::camio::Status refusal = platform::camio::kHardwareNoError;
        auto sink = SinkWriter::open(hardware, clock, &refusal);
        auto queue = main.lock();
        if (!queue) return sink ? sink->stop() : void();
        queue->async([weak, sink, address, refusal] {
            auto self = weak.lock();
            if (self) return self->sinkOpened(address, sink, refusal);
            if (sink) sink->stop();  // nobody is left to turn the camera on
        });
    });
}

const char* VirtualCamera::notOpenedText(platform::camio::Status refusal) {
    switch (refusal) {
    case platform::camio::kHardwareRefusedWritableError: return refusedWritableText;
    case platform::camio::kHardwareRefusedTracedError: return refusedTracedText;
    case platform::camio::kHardwareRefusedLoaderError: return refusedLoaderText;
    default: return notReadyText;
    }
}

void VirtualCamera::sinkOpened(const std::string& address, const std::shared_ptr<SinkWriter>& sink,
                               platform::camio::Status refusal) {
    mainQueue_->assertCurrent();
    // Without a sink there is nothing to ask permission for.
    if (!sink) {
        // A refusal of this application is not answered by the extension coming back.
        const std::string text = notOpenedText(refusal);
        setError(text, text == notReadyText ? ErrorCause::notReady : ErrorCause::other);
        return;
    }
    // The answer may come on any thread.
    platform_.capture->requestAccessForVideo(
        [weak = weak_from_this(), main = mainQueue_, address, sink](bool granted) {
            main->async([weak, address, sink, granted] {
                auto self = weak.lock();
                // Nobody is left to turn the camera on: the sink must not stay started.
                if (!self) return sink->stop();
                self->finishTurnOn(granted, address, sink);
            });
        });
}

void VirtualCamera::finishTurnOn(bool granted, const std::string& address, const std::shared_ptr<SinkWriter>& sink) {
    mainQueue_->assertCurrent();
    if (!granted) {
        sink->stop();
        setError(std::string(permissionText));
        return;
    }
    if (!discovered_ && granted) {
        // The first list is still coming: this turn-on goes on with it, and replaces an older one,
        // whose sink it takes over when both feed the same stream.
        if (afterDiscovery_) {
            const auto& older = afterDiscovery_->sink;
            if (older->device == sink->device && older->stream == sink->stream)
                older->detach();
            else
                older->stop();
        }
        afterDiscovery_ = PendingTurnOn{granted, address, sink};
        return;
    }
    // The list is not rediscovered here.
    if (cameras_.empty()) {
        sink->stop();
        setError(std::string(noCameraText), ErrorCause::noCamera);
        return;
    }
    auto device = chosenCamera();
    if (!device) device = cameras_.front();
    // The page starts loading before the pipeline starts. A renderer of an earlier turn-on that
    // is still running is stopped first, so it can't report into this one.
    if (ink_) ink_->stop();
    std::weak_ptr<VirtualCamera> weak = weak_from_this();
    ink_ = InkRenderer::make(mainQueue_, *platform_.web, address, weakCall(weak, &VirtualCamera::setInkConnected));
    auto failure = pipeline_->start(device, sink, [renderer = ink_] { return renderer->latest(); });
    failedCamera_ = device->uniqueID();
    if (failure) {
        setError(failure->localizedDescription, ErrorCause::webcam);
        turnOff();
        return;
    }
    feeding_ = sink->device;
    setRunning(true);
}

void VirtualCamera::pipelineFailed(const platform::Error& error) {
    mainQueue_->assertCurrent();
    if (!running_) return;
    // Off, with the reason shown: "Turn on" then starts afresh.
    setError(error.localizedDescription, ErrorCause::webcam);
    turnOff();
}

void VirtualCamera::turnOff() {
    mainQueue_->assertCurrent();
    pipeline_->stop();
    if (ink_) ink_->stop();
    ink_.reset();
    setRunning(false);
    setInkConnected(false);
    feeding_.reset();
    // "…goes on again as soon as it's back" spoke of the camera that was on; off, it promises nothing.
    if (errorCause_ == ErrorCause::extensionGone) setError(std::nullopt);
}
