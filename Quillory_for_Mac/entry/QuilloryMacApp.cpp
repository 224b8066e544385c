#include "QuilloryMacApp.h"

#include "AccessibleText.h"
#include "CameraObject.h"
#include "Icons.h"
#include "ModelObject.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QPalette>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <QSystemTrayIcon>

QuilloryMacApp::QuilloryMacApp(std::shared_ptr<platform::dispatch::Queue> mainQueue, Model::Platform platform)
    : model_(Model::make(mainQueue, platform)) {
    engine_ = std::make_unique<QQmlEngine>();
    mainQueue->assertCurrent();
    object_ = new ModelObject(model_, mainQueue, platform.workspace, supportAddress, this);
    cameraObject_ = new CameraObject(model_->camera(), platform.workspace, this);
    prepareEngine(*engine_);
    accessibleText::install();

    // Scene 1: the window, opened at start-up as a first scene is.
    window_ = makePanelWindow(Qt::Window);
    window_->setTitle("Quillory for Mac");
    window_->setObjectName("main");
    window_->show();

    // Scene 2: the tray item and its drop-down.
    dropDown_ = makePanelWindow(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    dropDown_->setObjectName("dropDown");
    dropDown_->setTitle("Quillory for Mac");  // what a screen reader names it by
    connect(dropDown_.get(), &QWindow::activeChanged, this, [this] {
        if (!dropDown_->isActive() && dropDown_->isVisible()) dropDown_->hide();
    });
    connect(dropDown_->rootObject(), SIGNAL(dismissRequested()), this, SLOT(closeDropDown()));
    tray_ = new QSystemTrayIcon(this);
    tray_->setToolTip("Quillory for Mac");
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) toggleDropDown();
    });
    // The context-menu request (a right-click): the tray shows this small menu.
    menu_ = std::make_unique<QMenu>();
    menu_->addAction("Quillory for Mac", this, &QuilloryMacApp::showWindow);
    menu_->addAction("Quit", object_, &ModelObject::quit);
    tray_->setContextMenu(menu_.get());
    connect(object_, &ModelObject::sendingChanged, this, &QuilloryMacApp::updateTrayIcon);
    connect(object_, &ModelObject::quitRequested, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    updateTrayIcon();
    tray_->show();
    // Without a tray to come back through, closing the window ends the app.
    QGuiApplication::setQuitOnLastWindowClosed(!QSystemTrayIcon::isSystemTrayAvailable());
}

QuilloryMacApp::~QuilloryMacApp() {
    // The icon goes before its menu, which it refers to.
    delete tray_;
}

// Generated with the module; the views' first "import Quillory" calls it.
void qml_register_types_Quillory();

void QuilloryMacApp::prepareEngine(QQmlEngine& engine) {
    // A static library has no plugin for the engine to load: this reference links the types in.
    static void (*const volatile registration)() = &qml_register_types_Quillory;
    (void)registration;
    engine.addImportPath("qrc:/");
    engine.addImageProvider("icons", new icons::Provider);  // the engine takes ownership
}

std::unique_ptr<QQuickView> QuilloryMacApp::makePanelWindow(Qt::WindowFlags flags) {
    auto view = std::make_unique<QQuickView>(engine_.get(), nullptr);
    view->setFlags(flags);
    view->setResizeMode(QQuickView::SizeViewToRootObject);
    view->setColor(QGuiApplication::palette().window().color());
    view->setInitialProperties(
        {{"app", QVariant::fromValue<QObject*>(object_)}, {"camera", QVariant::fromValue<QObject*>(cameraObject_)}});
    view->setSource(QUrl("qrc:/Quillory/PanelView.qml"));
    // The panel refreshes each time it is shown.
    connect(view.get(), &QWindow::visibleChanged, object_, [object = object_](bool visible) {
        if (visible) object->panelShown();
    });
    return view;
}

void QuilloryMacApp::toggleDropDown() {
    // Wayland places windows itself: the drop-down would open in the middle of the screen, a
    // second window of the same name. The desktop's own way instead: the app's window.
    if (QGuiApplication::platformName().startsWith("wayland")) {
        if (window_->isVisible() && window_->isActive())
            window_->hide();
        else
            showWindow();
        return;
    }
    if (dropDown_->isVisible()) {
        dropDown_->hide();
        return;
    }
    before_ = QGuiApplication::focusWindow();
    // Next to the icon where the tray says where it is, else under the pointer; kept on screen.
    QRect anchor = tray_->geometry();
    if (anchor.isEmpty()) anchor = QRect(QCursor::pos(), QSize(1, 1));
    const QScreen* screen = QGuiApplication::screenAt(anchor.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect area = screen->availableGeometry();
    const QSize size = dropDown_->size();
    int x = std::clamp(anchor.center().x() - size.width() / 2, area.left(), area.right() - size.width());
    int y = anchor.bottom() + 4;
    if (y + size.height() > area.bottom()) y = anchor.top() - 4 - size.height();
    dropDown_->setPosition(x, std::max(y, area.top()));
    dropDown_->show();
    dropDown_->requestActivate();
}

void QuilloryMacApp::closeDropDown() {
    if (!dropDown_->isVisible()) return;
    dropDown_->hide();
    if (before_ && before_ != dropDown_.get() && before_->isVisible()) before_->requestActivate();
}

void QuilloryMacApp::showWindow() {
    window_->show();
    window_->raise();
    window_->requestActivate();
}

void QuilloryMacApp::updateTrayIcon() {
    // Mid grey reads on light and dark panels alike.
    const QColor color("#808080");
    tray_->setIcon(icons::icon(model_->sending() ? "pencil.tip.crop.circle.fill" : "pencil.tip.crop.circle", color));
}
