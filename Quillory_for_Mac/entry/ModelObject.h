#pragma once

#include "ChoiceList.h"
#include "Model.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

#include <memory>

// The model as Qt Quick views see it: one property per observed field, each with a change signal
// that fires only on a real change, and the model's operations as calls. Main thread.
class ModelObject : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The root scene makes the one there is.")

public:
    // The status dot's colour, by the link's state.
    enum class StatusColor { Gray, Orange, Green, Red };
    Q_ENUM(StatusColor)

    Q_PROPERTY(QString address READ address WRITE setAddress NOTIFY addressChanged)
    Q_PROPERTY(ChoiceList* sources READ sources CONSTANT)
    Q_PROPERTY(int selectedIndex READ selectedIndex NOTIFY selectedIndexChanged)
    Q_PROPERTY(bool sending READ sending NOTIFY sendingChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusChanged)
    Q_PROPERTY(StatusColor statusColor READ statusColor NOTIFY statusChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY errorChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(bool canRecord READ canRecord NOTIFY canRecordChanged)
    Q_PROPERTY(bool testPatternSetting READ testPatternSetting NOTIFY testPatternSettingChanged)
    Q_PROPERTY(bool sendEnabled READ sendEnabled NOTIFY sendEnabledChanged)
    // Whether the desktop has a settings page for approving the camera; without one, no button.
    Q_PROPERTY(bool canOpenCameraSettings READ canOpenCameraSettings CONSTANT)

public:
    ModelObject(std::shared_ptr<Model> model, std::shared_ptr<platform::dispatch::Queue> mainQueue,
                std::shared_ptr<platform::app::Workspace> workspace, QString supportAddress, QObject* parent = nullptr);

    const std::shared_ptr<Model>& model() const { return model_; }

    QString address() const;
    void setAddress(const QString& value);
    // Each row: "id", the source's id, and "title", its title.
    ChoiceList* sources() { return &sources_; }
    // The index of `selected` in `sources`, or -1.
    int selectedIndex() const;
    bool sending() const;
    QString statusText() const;
    StatusColor statusColor() const;
    bool hasError() const;
    QString error() const;
    bool canRecord() const;
    bool testPatternSetting() const { return testPatternSetting_; }
    bool sendEnabled() const { return sendEnabled_; }
    bool canOpenCameraSettings() const {
        return workspace_->canOpenURL(platform::app::Workspace::cameraExtensionSettings);
    }

    // The panel was shown: refresh the permission, the list and the stored "testPattern".
    Q_INVOKABLE void panelShown();
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void choose(int index);
    Q_INVOKABLE void pasteAddress();
    Q_INVOKABLE void requestScreenRecording();
    Q_INVOKABLE void startSending();
    Q_INVOKABLE void stopSending();
    Q_INVOKABLE void openHelp();
    Q_INVOKABLE void quit() { emit quitRequested(); }

signals:
    void addressChanged();
    void selectedIndexChanged();
    void sendingChanged();
    void statusChanged();
    void errorChanged();
    void canRecordChanged();
    void testPatternSettingChanged();
    void sendEnabledChanged();
    void quitRequested();

private:
    void changed(Model::Field field);
    void updateDerived();
    // What `sendEnabled` should say now.
    bool canStart() const;
    void updateSources();

    std::shared_ptr<Model> model_;
    std::shared_ptr<platform::dispatch::Queue> mainQueue_;
    std::shared_ptr<platform::app::Workspace> workspace_;
    QString supportAddress_;
    // The stored "testPattern" as the panel last read it from the model's settings, for its change signal.
    bool testPatternSetting_ = false;
    bool sendEnabled_ = false;
    int selectedIndex_ = -1;
    ChoiceList sources_{"title", this};
};
