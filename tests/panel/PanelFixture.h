/*
 * Puts the panel's QML in a real window over a model whose surroundings are faked, and gives tests
 * helpers to look at it and click it by object name. A test first prepares settings and the fake
 * screen, then calls show(), which launches the model, wraps it in the objects the QML sees and
 * loads the view. From there it changes the model or clicks, lets settle() carry the change
 * through to the items, and reads them.
 */
#pragma once

#include "../model/ModelFixture.h"

#include "CameraObject.h"
#include "ModelObject.h"
#include "QuilloryMacApp.h"

#include <QApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
#include <QTest>

namespace quillory_test {

// One QApplication for the run, gone before the process's statics are.
class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        QQuickStyle::setStyle("Fusion");
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    void TearDown() override { app_.reset(); }

private:
    // QApplication keeps a reference to argc and uses argv for as long as it lives, so these are
    // members declared ahead of app_, not locals of SetUp().
    int argc_ = 1;
    char name_[12] = "panel_tests";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};
// gtest takes ownership of the environment.
inline ::testing::Environment* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

inline void application() {}

// The panel on a real display, bound to a model with fake screen and clipboard.
class PanelTest : public ModelTest {
protected:
    std::unique_ptr<QQmlEngine> engine;
    std::unique_ptr<ModelObject> object;
    std::unique_ptr<CameraObject> cameraObject;
    std::unique_ptr<QQuickView> view;

    void SetUp() override {
        application();
        ModelTest::SetUp();
    }

    void TearDown() override {
        // The view goes before the engine it runs on, and both before the objects their bindings
        // read; the model under those objects goes last. Resetting an empty pointer does nothing,
        // so a test may call this before its first show().
        view.reset();
        engine.reset();
        object.reset();
        cameraObject.reset();
        ModelTest::TearDown();
    }

    // A failed ASSERT in here leaves show() but not the test that called it.
    void show(const QString& file = "qrc:/Quillory/PanelView.qml", QVariantMap properties = {}) {
        launch();
        object = std::make_unique<ModelObject>(model, main, workspace, "https://example.org/help");
        engine = std::make_unique<QQmlEngine>();
        QuilloryMacApp::prepareEngine(*engine);
        view = std::make_unique<QQuickView>(engine.get(), nullptr);
        view->setResizeMode(QQuickView::SizeViewToRootObject);
        cameraObject = std::make_unique<CameraObject>(model->camera(), workspace);
        properties.insert("app", QVariant::fromValue<QObject*>(object.get()));
        properties.insert("camera", QVariant::fromValue<QObject*>(cameraObject.get()));
        // Initial properties are applied while the root object is created, so they have to be in
        // place before setSource().
        view->setInitialProperties(properties);
        view->setSource(QUrl(file));
        ASSERT_EQ(view->status(), QQuickView::Ready) << view->errors().value(0).toString().toStdString();
        // Connected before view->show(), so the first showing reaches panelShown() as well as
        // later ones.
        QObject::connect(view.get(), &QWindow::visibleChanged, object.get(), [o = object.get()](bool visible) {
            if (visible) o->panelShown();
        });
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        settle();
    }

    // Lets the queue, the capture's threads and Qt's events all catch up.
    void settle() {
        // The condition is never true, so the time limit ends each round: about 50 ms in all.
        // Alternating lets work queued by one side reach the other.
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
            main->runUntil([] { return false; }, std::chrono::milliseconds(10));
        }
        QCoreApplication::processEvents();
    }

    // A missing name is recorded as a failure but null is still returned, and the helpers below
    // use the result directly.
    QQuickItem* item(const char* name) {
        auto* found = view->rootObject()->findChild<QQuickItem*>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    bool shown(const char* name) { return item(name)->isVisible(); }
    bool enabled(const char* name) { return item(name)->isEnabled(); }
    QString text(const char* name) { return item(name)->property("text").toString(); }

    void click(const char* name) {
        QQuickItem* target = item(name);
        // The click needs window coordinates: an 80 by 30 item at (10, 20) in the scene has its
        // centre at (40, 15), which maps to (50, 35).
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(view.get(), Qt::LeftButton, {}, centre.toPoint());
        settle();
    }

    // For people to look at: the panel as it is now.
    void screenshot(const std::string& name) {
        const char* dir = std::getenv("QUILLORY_BUILD_DIR");
        const auto folder = std::filesystem::path(dir ? dir : ".") / "screenshots";
        std::filesystem::create_directories(folder);
        view->grabWindow().save(QString::fromStdString((folder / (name + ".png")).string()));
    }
};

}  // namespace quillory_test
