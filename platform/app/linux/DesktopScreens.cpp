/*
 * Holds a copy of the monitors' rectangles that other threads can read without touching Qt's
 * screen objects. watch() connects the screen signals and takes the first reading; after that each
 * signal leads to update(), which rebuilds the whole list, and areas() hands out a copy under the
 * same mutex. Until watch() has run, the list is empty.
 */
#include "platform/app/linux/DesktopScreens.h"

#include <QGuiApplication>
#include <QObject>
#include <QScreen>

namespace platform::app {

DesktopScreens::DesktopScreens() : context_(std::make_unique<QObject>()) {}
DesktopScreens::~DesktopScreens() = default;

void DesktopScreens::watch() {
    auto* app = qGuiApp;
    if (!app) return;
    auto* context = context_.get();
    const auto follow = [this, context](QScreen* screen) {
        QObject::connect(screen, &QScreen::geometryChanged, context, [this] { update(); });
    };
    for (auto* screen : QGuiApplication::screens()) follow(screen);
    QObject::connect(app, &QGuiApplication::screenAdded, context, [this, follow](QScreen* screen) {
        follow(screen);
        update();
    });
    // Told while the screen may still be listed: read the list again once it is gone.
    QObject::connect(
        app, &QGuiApplication::screenRemoved, context, [this] { update(); }, Qt::QueuedConnection);
    update();
}

std::vector<DesktopScreens::Area> DesktopScreens::areas() const {
    std::lock_guard lock(mutex_);
    return areas_;
}

void DesktopScreens::update() {
    // Built outside the lock, so a reader waits only for the move.
    std::vector<Area> areas;
    for (auto* screen : QGuiApplication::screens()) {
        const auto g = screen->geometry();
        areas.push_back({g.x(), g.y(), g.width(), g.height()});
    }
    std::lock_guard lock(mutex_);
    areas_ = std::move(areas);
}

}  // namespace platform::app
