#pragma once

#include "Model.h"

#include <QObject>
#include <QPointer>
#include <QQuickView>

#include <memory>

class CameraObject;
class ModelObject;
class QMenu;
class QQmlEngine;
class QSystemTrayIcon;

// The application's root: owns the one model, made when the process starts, and shows it in two
// scenes: the window "Quillory for Mac" (identifier "main") and the tray item whose click opens
// a drop-down holding the same panel, and whose context menu opens the window or quits. Where
// windows cannot be placed (Wayland), the click brings the window instead. Main thread.
class QuilloryMacApp : public QObject {
    Q_OBJECT
public:
    static constexpr const char* supportAddress = "https://norvash.com/quillory/mac/help";

    QuilloryMacApp(std::shared_ptr<platform::dispatch::Queue> mainQueue, Model::Platform platform);
    ~QuilloryMacApp() override;

    const std::shared_ptr<Model>& model() const { return model_; }
    QQuickView* window() const { return window_.get(); }
    QQuickView* dropDown() const { return dropDown_.get(); }
    QSystemTrayIcon* trayIcon() const { return tray_; }

    // What an engine needs to show the panel: the module "Quillory" and the symbols' images.
    static void prepareEngine(QQmlEngine& engine);

    // The tray item's click: the drop-down opens next to the icon, or closes when open. Where
    // its place cannot be set, the window comes to the front instead, or goes when it is there.
    void toggleDropDown();
    // The window, shown, raised and given the keyboard.
    void showWindow();
    QMenu* trayMenu() const { return menu_.get(); }

private slots:
    // Escape in the drop-down: it closes, and the keyboard goes back where it was.
    void closeDropDown();

private:
    std::unique_ptr<QQuickView> makePanelWindow(Qt::WindowFlags flags);
    void updateTrayIcon();

    std::shared_ptr<Model> model_;
    ModelObject* object_ = nullptr;         // parent-owned
    CameraObject* cameraObject_ = nullptr;  // parent-owned
    QSystemTrayIcon* tray_ = nullptr;       // parent-owned
    std::unique_ptr<QQmlEngine> engine_;
    // Declared after the engine: the views go first.
    std::unique_ptr<QQuickView> window_;
    std::unique_ptr<QQuickView> dropDown_;
    std::unique_ptr<QMenu> menu_;
    // What had the keyboard before the drop-down opened.
    QPointer<QWindow> before_;
};
