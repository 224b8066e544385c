#pragma once

#include "ChoiceList.h"
#include "VirtualCamera.h"

#include "platform/app/Workspace.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

#include <memory>

// The camera controller as the camera section sees it: its properties with change signals that
// fire only on a real change, and its operations as calls. Main thread.
class CameraObject : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The root scene makes the one there is.")

public:
    // The controller's install state, by case; a failure's message is `installMessage`.
    enum class Install { Unknown, NotInApplications, NeedsApproval, Installed, Failed };
    Q_ENUM(Install)

    Q_PROPERTY(Install install READ install NOTIFY installChanged)
    Q_PROPERTY(QString installMessage READ installMessage NOTIFY installChanged)
    Q_PROPERTY(ChoiceList* cameras READ cameras CONSTANT)
    Q_PROPERTY(int cameraIndex READ cameraIndex NOTIFY cameraIndexChanged)
    Q_PROPERTY(bool running READ running NOTIFY runningChanged)
    Q_PROPERTY(bool inkConnected READ inkConnected NOTIFY inkConnectedChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY errorChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)

public:
    CameraObject(std::shared_ptr<VirtualCamera> camera, std::shared_ptr<platform::app::Workspace> workspace,
                 QObject* parent = nullptr);

    Install install() const;
    QString installMessage() const;
    // Each row: "id", the device's unique ID, and "name", its localized name.
    ChoiceList* cameras() { return &cameras_; }
    // The index of `cameraID` in `cameras`, or -1 (none selects nothing).
    int cameraIndex() const;
    bool running() const { return camera_->running(); }
    bool inkConnected() const { return camera_->inkConnected(); }
    bool hasError() const { return camera_->error().has_value(); }
    QString error() const { return QString::fromStdString(camera_->error().value_or("")); }

    Q_INVOKABLE void installExtension() { camera_->installExtension(); }
    Q_INVOKABLE void turnOn(const QString& address) { camera_->turnOn(address.toStdString()); }
    Q_INVOKABLE void turnOff() { camera_->turnOff(); }
    Q_INVOKABLE void choose(int index);
    // The camera-extension page of the system settings; changes no state.
    Q_INVOKABLE void openSettings();

signals:
    void installChanged();
    void cameraIndexChanged();
    void runningChanged();
    void inkConnectedChanged();
    void errorChanged();

private:
    void changed(VirtualCamera::Field field);
    void updateCameras();

    std::shared_ptr<VirtualCamera> camera_;
    std::shared_ptr<platform::app::Workspace> workspace_;
    int cameraIndex_ = -1;
    ChoiceList cameras_{"name", this};
};
