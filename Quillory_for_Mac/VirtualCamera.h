#pragma once

#include "InkRenderer.h"
#include "Pipeline.h"
#include "SinkWriter.h"

#include "platform/app/UserDefaults.h"
#include "platform/avcapture/CaptureSystem.h"
#include "platform/camio/Hardware.h"
#include "platform/dispatch/Queue.h"
#include "platform/media/HostClock.h"
#include "platform/sysext/SystemExtensions.h"
#include "platform/web/WebView.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The application's side of the virtual camera: gets the extension installed and approved, offers
// the webcams and remembers the choice, and turns the camera on (the webcam through the pipeline,
// the ink on top, into the extension's sink) and off. Lives on the main queue; every operation
// asserts it.
class VirtualCamera : public platform::sysext::RequestDelegate, public std::enable_shared_from_this<VirtualCamera> {
public:
    class Install {
    public:
        enum class Case { unknown, notInApplications, needsApproval, installed, failed };

        static Install unknown() { return Install(Case::unknown, {}); }
        static Install notInApplications() { return Install(Case::notInApplications, {}); }
        static Install needsApproval() { return Install(Case::needsApproval, {}); }
        static Install installed() { return Install(Case::installed, {}); }
        static Install failed(std::string message) { return Install(Case::failed, std::move(message)); }

        Case kind() const { return kind_; }
        // The text for the user; empty unless failed.
        const std::string& message() const { return message_; }

        bool operator==(const Install& other) const {
            return kind_ == other.kind_ && (kind_ != Case::failed || message_ == other.message_);
        }

    private:
        Install(Case kind, std::string message) : kind_(kind), message_(std::move(message)) {}
        Case kind_;
        std::string message_;
    };

    // The observed properties; `onChange` names the one that really changed.
    enum class Field { install, running, cameras, cameraID, error, inkConnected };

    // The platform backends, chosen at the process entry.
    struct Platform {
        std::shared_ptr<platform::app::UserDefaults> defaults;
        std::shared_ptr<platform::avcapture::CaptureSystem> capture;
        std::shared_ptr<platform::camio::Hardware> hardware;
        std::shared_ptr<platform::media::HostClock> clock;
        std::shared_ptr<platform::sysext::ExtensionManager> extensions;
        std::shared_ptr<platform::web::WebEngine> web;
        // Where the extension is looked up and its sink opened (reading the devices may block for
        // a second); a queue of the controller's own when none.
        std::shared_ptr<platform::dispatch::Queue> lookup = nullptr;
    };

    static constexpr const char* extensionIdentifier = "com.norvash.pellux.mac.camera";
    static constexpr const char* cameraName = "Quillory Camera";
    static constexpr const char* cameraIDKey = "cameraID";
    static constexpr const char* notReadyText =
        "Quillory Camera isn't ready yet. Install it first, and make sure its service is running.";
    static constexpr const char* permissionText =
        "Allow the camera: join the \u201cvideo\u201d group and log in again, or allow it in your desktop's privacy settings.";
    static constexpr const char* noCameraText = "No camera found.";
    static constexpr const char* extensionGoneText = "Quillory Camera stopped. The camera goes on again as soon as it's back.";
    // The camera refused this process as the application, and why.
    static constexpr const char* refusedWritableText =
        "Quillory Camera refuses this copy of Quillory for Mac: others can change it or its folder. Keep it where only "
        "you can write.";
    static constexpr const char* refusedTracedText =
        "Quillory Camera refuses Quillory for Mac while a debugger is attached to it.";
    static constexpr const char* refusedLoaderText =
        "Quillory Camera refuses Quillory for Mac started with LD_PRELOAD, LD_LIBRARY_PATH or LD_AUDIT. Start it "
        "without them.";
    // What the panel says when the sink did not open; `refusal`: the sink start's status.
    static const char* notOpenedText(platform::camio::Status refusal);

    // Reads the saved "cameraID", starts following the webcams and settles `install`. The camera
    // list fills once the first discovery is done, off the main queue.
    static std::shared_ptr<VirtualCamera> make(std::shared_ptr<platform::dispatch::Queue> mainQueue, Platform platform);

    ~VirtualCamera() override;
    VirtualCamera(const VirtualCamera&) = delete;
    VirtualCamera& operator=(const VirtualCamera&) = delete;

    // Set once by whoever shows the controller; told after each real change of an observed property.
    std::function<void(Field)> onChange;

    const Install& install() const { return install_; }
    bool running() const { return running_; }
    const std::vector<platform::avcapture::CaptureDeviceRef>& cameras() const { return cameras_; }
    const std::optional<std::string>& cameraID() const { return cameraID_; }
    // Saves the choice on every assignment; none removes it.
    void setCameraID(const std::optional<std::string>& value);
    const std::optional<std::string>& error() const { return error_; }
    bool inkConnected() const { return inkConnected_; }
    const std::shared_ptr<Pipeline>& pipeline() const { return pipeline_; }
    const std::shared_ptr<InkRenderer>& ink() const { return ink_; }

    void installExtension();
    void turnOn(const std::string& address);
    void turnOff();
    // Rebuilds `cameras` from what discovery found and settles `cameraID`: the saved choice stands
    // while its webcam is listed. Without it, the first list (the one at start-up) chooses and
    // saves the first webcam; a later list shows the first one meanwhile and keeps the saved
    // choice, which comes back with its webcam. Called with each new device list.
    void refreshCameras(const std::vector<platform::avcapture::CaptureDeviceRef>& discovered);

    // The activation request's answers.
    ReplacementAction actionForReplacingExtension(const platform::sysext::ExtensionProperties& existing,
                                                  const platform::sysext::ExtensionProperties& replacement) override;
    void requestNeedsUserApproval() override;
    void requestDidFinishWithResult(Result result) override;
    void requestDidFailWithError(const platform::Error& error) override;

private:
    struct Passkey {};

public:
    VirtualCamera(Passkey, std::shared_ptr<platform::dispatch::Queue> mainQueue, Platform platform);

private:
    void init();
    bool inApplications() const;
    // The listed camera whose ID is `cameraID`, or none.
    platform::avcapture::CaptureDeviceRef chosenCamera() const;
    void finishTurnOn(bool granted, const std::string& address, const std::shared_ptr<SinkWriter>& sink);
    // The webcam stopped while the camera was on.
    void pipelineFailed(const platform::Error& error);
    // The camera devices changed (an extension started or ended): looked up off the main queue.
    void devicesChanged();
    void sinkOpened(const std::string& address, const std::shared_ptr<SinkWriter>& sink,
                    platform::camio::Status refusal);
    // For work on the lookup queue, which may be the main queue itself: a task must not keep the
    // queue that holds it alive.
    std::weak_ptr<platform::dispatch::Queue> mainWeakly() const { return mainQueue_; }
    // `device`: the camera device found now, none when the extension is not there.
    void extensionFound(std::optional<platform::camio::ObjectID> device);
    // Applies a delegate report in a task of its own on the main queue.
    void later(std::function<void(VirtualCamera&)> apply);

    void setInstall(const Install& value);
    void setRunning(bool value);
    void setCameras(std::vector<platform::avcapture::CaptureDeviceRef> value);
    // What an error says, so that it goes once a new camera list, a new choice or a returning
    // extension has made it untrue.
    enum class ErrorCause { other, notReady, extensionGone, noCamera, webcam };
    void setError(const std::optional<std::string>& value, ErrorCause cause = ErrorCause::other);
    void dropUntrueError();
    void setInkConnected(bool value);
    template <typename T>
    void assign(T& field, const T& value, Field which);

    std::shared_ptr<platform::dispatch::Queue> mainQueue_;
    Platform platform_;

    Install install_ = Install::unknown();
    bool running_ = false;
    std::vector<platform::avcapture::CaptureDeviceRef> cameras_;
    std::optional<std::string> cameraID_;
    // The choice saved under "cameraID"; `cameraID` differs while its webcam is away.
    std::optional<std::string> savedID_;
    std::optional<std::string> error_;
    ErrorCause errorCause_ = ErrorCause::other;
    // The webcam last started, which a `webcam` error is about.
    std::optional<std::string> failedCamera_;
    // The extension's device as last looked up; a new one is an extension that came back.
    std::optional<platform::camio::ObjectID> present_;
    bool inkConnected_ = false;
    std::shared_ptr<Pipeline> pipeline_;
    std::shared_ptr<InkRenderer> ink_;
    std::unique_ptr<platform::avcapture::DeviceWatch> devices_;
    // Until the first discovery is in, a turn-on waits for it here instead of finding no camera.
    struct PendingTurnOn {
        bool granted;
        std::string address;
        std::shared_ptr<SinkWriter> sink;
    };
    bool discovered_ = false;
    std::optional<PendingTurnOn> afterDiscovery_;
    std::shared_ptr<platform::dispatch::Queue> lookup_;
    platform::camio::PropertyListenerID devicesListener_ = 0;
    // While on: the device whose sink is fed; none while its extension is gone. An extension that
    // comes back publishes its device under a new id.
    std::optional<platform::camio::ObjectID> feeding_;
};
