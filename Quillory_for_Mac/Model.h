#pragma once

#include "Capture.h"
#include "Sender.h"
#include "Source.h"
#include "VirtualCamera.h"

#include "platform/app/Bundle.h"
#include "platform/app/Pasteboard.h"
#include "platform/app/UserDefaults.h"
#include "platform/app/Workspace.h"
#include "platform/dispatch/Queue.h"
#include "platform/net/Connection.h"
#include "platform/screencapture/ScreenCapture.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The application's single state object: what the panel shows and changes, the user's stored
// choices, and screen sharing (the capture wired to the tablet link, retries, source switches).
// Lives on the main thread; every operation asserts it.
class Model : public std::enable_shared_from_this<Model> {
public:
    // The observed fields; `onChange` names the one that really changed.
    enum class Field { address, sources, selected, sending, status, error, canRecord, starting };

    // The platform backends, chosen at the process entry.
    struct Platform {
        std::shared_ptr<platform::app::UserDefaults> defaults;
        std::shared_ptr<platform::app::Pasteboard> pasteboard;
        std::shared_ptr<platform::app::Workspace> workspace;
        std::shared_ptr<platform::app::Bundle> bundle;
        std::shared_ptr<platform::screencapture::Service> screenCapture;
        std::shared_ptr<platform::net::ConnectionFactory> connections;
        VirtualCamera::Platform camera;
    };

    static constexpr const char* pickFirstText = "Pick a window or screen first.";
    static constexpr const char* storedAddressTooLongText =
        "The saved address is too long for an overlay address. Copy it again from Quillory \u203a Settings \u203a "
        "Wireless.";
    static constexpr const char* testPatternName = "Test pattern";
    // The stored setting that shares the test pattern instead of a window or screen.
    static constexpr const char* testPatternKey = "testPattern";

    // Runs the whole start-up; may start sharing at once (stored "testPattern" and an address).
    static std::shared_ptr<Model> make(std::shared_ptr<platform::dispatch::Queue> mainQueue, Platform platform);

    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    // Set once by whoever shows the model; told after each real change of an observed field.
    std::function<void(Field)> onChange;

    // Observed fields. The setters store the setting even when the value is equal.
    const std::string& address() const { return address_; }
    void setAddress(const std::string& value);
    const std::vector<Source>& sources() const { return sources_; }
    const std::optional<std::string>& selected() const { return selected_; }
    void setSelected(const std::optional<std::string>& value);
    bool sending() const { return sending_; }
    const Sender::State& status() const { return status_; }
    const std::optional<std::string>& error() const { return error_; }
    bool canRecord() const { return canRecord_; }
    // The capture is starting while sharing: the desktop may be asking the person what to share.
    bool starting() const { return starting_; }

    // Fixed after start-up.
    const std::shared_ptr<VirtualCamera>& camera() const { return camera_; }
    const std::shared_ptr<Sender>& sender() const { return sender_; }
    const std::shared_ptr<Capture>& capture() const { return capture_; }
    bool testPattern() const { return testPattern_; }

    // Derived on demand.
    std::optional<Source> selectedSource() const;
    std::string pictureName() const;

    // What the panel calls.
    void refresh();
    void pasteAddress();
    void requestScreenRecording();
    void startSending();
    void stopSending();
    void selectionChanged();

    // What the parts report.
    void linkStateChanged(const Sender::State& state);
    void captureStopped(const std::optional<std::string>& message);

private:
    struct Passkey {};

public:
    Model(Passkey, std::shared_ptr<platform::dispatch::Queue> mainQueue, Platform platform);

private:
    void init();
    void scheduleReconnect();
    // Awaits capture.start on the main thread; a failure stops sharing with its text. Once the
    // capture runs, the link starts (or, when it already runs, hears the new source's name).
    void startCapture(Source::Kind kind);
    void captureStarted(unsigned attempt, platform::OptionalError error);

    void setSources(std::vector<Source> value);
    void setSending(bool value);
    void setStatus(const Sender::State& value);
    void setError(const std::optional<std::string>& value);
    void setCanRecord(bool value);
    void setStarting(bool value);
    template <typename T>
    void assign(T& field, const T& value, Field which);

    std::shared_ptr<platform::dispatch::Queue> mainQueue_;
    Platform platform_;

    std::string address_;
    std::vector<Source> sources_;
    std::optional<std::string> selected_;
    bool sending_ = false;
    Sender::State status_ = Sender::State::idle();
    std::optional<std::string> error_;
    bool canRecord_ = false;
    std::shared_ptr<VirtualCamera> camera_;
    std::shared_ptr<Sender> sender_;
    std::shared_ptr<Capture> capture_;
    bool testPattern_ = false;
    std::optional<platform::dispatch::Cancellation> reconnectTask_;
    bool starting_ = false;
    unsigned captureStarts_ = 0;  // tells a late answer of an earlier start from the current one
    bool linkStarted_ = false;    // in this sharing
    // What the running capture shows, as its service named it at the start (a desktop's dialog chose it).
    std::optional<std::string> sharedName_;
};
