// The root scene with the real backends on a real display, driven by the pointer (xdotool),
// sharing to the tablet stand-in.
#include "PanelFixture.h"

#include "QuilloryMacApp.h"

#include "platform/dispatch/linux/QtMainQueue.h"
#include "tools/tablet/testing/StandIn.h"

#include <QClipboard>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTimer>

using namespace std::chrono_literals;
using namespace quillory_test;
using tablet::testing::StandIn;

namespace {

bool processUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// A real pointer click in the middle of the item, through the X server.
void pointerClick(QQuickView* view, const char* name) {
    auto* item = view->rootObject()->findChild<QQuickItem*>(name);
    ASSERT_NE(item, nullptr) << name;
    // Relative to the X window itself: Qt may not know yet where the window manager put it.
    const QPoint at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    ASSERT_EQ(QProcess::execute("xdotool", {"mousemove", "--sync", "--window", QString::number(view->winId()),
                                            QString::number(at.x()), QString::number(at.y()), "click", "1"}),
              0);
}

void save(QQuickView* view, const std::string& name) {
    const char* dir = std::getenv("QUILLORY_BUILD_DIR");
    const auto folder = std::filesystem::path(dir ? dir : ".") / "screenshots";
    std::filesystem::create_directories(folder);
    view->grabWindow().save(QString::fromStdString((folder / (name + ".png")).string()));
}

Model::Platform backends(std::shared_ptr<FakeService> screen) {
    auto settings = platform::app::makeSettings();
    return {settings,     platform::app::makePasteboard(), platform::app::makeWorkspace(),
            platform::app::makeBundle(), std::move(screen), platform::net::makeBeastConnectionFactory(),
            idleCamera(settings)};
}

}  // namespace

TEST(App, PasteTheAddressAndSendTheTestPatternWithThePointer) {
    StandIn tablet({});
    const auto settingsFile = platform::app::defaultSettingsFile();
    std::filesystem::create_directories(settingsFile.parent_path());
    std::ofstream(settingsFile) << "[General]\ntestPattern=true\n";

    auto screen = std::make_shared<FakeService>();
    screen->setAccess(false, false);  // the test pattern needs no permission
    QuilloryMacApp root(std::make_shared<platform::dispatch::QtMainQueue>(), backends(screen));
    QQuickView* window = root.window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    EXPECT_EQ(window->title(), "Quillory for Mac");
    EXPECT_EQ(window->objectName(), "main");
    EXPECT_EQ(window->width(), 360);
    EXPECT_FALSE(root.model()->sending());  // no address yet
    const auto idleIcon = root.trayIcon()->icon().cacheKey();

    // Not on port 8765, so only an address that begins with "http://" is taken.
    QGuiApplication::clipboard()->setText(QString::fromStdString(tablet.address()) + "\n");
    pointerClick(window, "pasteButton");
    ASSERT_TRUE(processUntil([&] { return root.model()->address() == tablet.address(); }));
    save(window, "app-pasted");

    pointerClick(window, "sendButton");
    ASSERT_TRUE(processUntil([&] { return tablet.events("picture").size() >= 3; }));
    EXPECT_EQ(StandIn::fields(tablet.events("hello").at(0))["name"], "Test pattern");
    ASSERT_TRUE(processUntil([&] { return root.model()->status() == Sender::State::connected(); }));
    processUntil([] { return false; }, 200ms);
    EXPECT_NE(root.trayIcon()->icon().cacheKey(), idleIcon);
    save(window, "app-sending");

    pointerClick(window, "stopButton");
    ASSERT_TRUE(processUntil([&] { return root.model()->status() == Sender::State::idle(); }));
    EXPECT_FALSE(root.model()->sending());
}

TEST(App, TheTrayItemsDropDownHoldsThePanelAndRefreshesIt) {
    auto screen = std::make_shared<FakeService>();
    screen->setContent(desk({window(7, "Editor", "Plan.txt")}));
    QuilloryMacApp root(std::make_shared<platform::dispatch::QtMainQueue>(), backends(screen));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(root.window()));
    ASSERT_TRUE(processUntil([&] { return root.model()->sources().size() == 2; }));  // the window refreshed
    const auto requests = screen->contentRequests().size();

    QQuickView* dropDown = root.dropDown();
    EXPECT_FALSE(dropDown->isVisible());
    root.toggleDropDown();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dropDown));
    EXPECT_TRUE(dropDown->flags().testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(dropDown->rootObject()->objectName(), "panelView");
    EXPECT_EQ(dropDown->width(), 360);
    EXPECT_TRUE(processUntil([&] { return screen->contentRequests().size() > requests; }));
    const QRect area = dropDown->screen()->availableGeometry();
    EXPECT_TRUE(area.contains(dropDown->geometry())) << dropDown->x() << "," << dropDown->y();
    save(dropDown, "app-drop-down");

    root.toggleDropDown();
    EXPECT_FALSE(dropDown->isVisible());
}

TEST(App, QuitEndsTheApplication) {
    auto screen = std::make_shared<FakeService>();
    QuilloryMacApp root(std::make_shared<platform::dispatch::QtMainQueue>(), backends(screen));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(root.window()));
    bool timedOut = false;
    // The window follows its content's size once the window manager has applied it.
    ASSERT_TRUE(processUntil([&] { return root.window()->height() == int(root.window()->rootObject()->height()); }));
    QTimer::singleShot(0, [&] { pointerClick(root.window(), "quitButton"); });
    // A click that lands while the window manager is still settling the window misses; a person
    // would click again, and so does the test, at the button's place as it is then.
    QTimer again;
    QObject::connect(&again, &QTimer::timeout, [&] { pointerClick(root.window(), "quitButton"); });
    again.start(2000);
    QTimer::singleShot(30000, [&] {
        timedOut = true;
        QCoreApplication::exit(1);
    });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_FALSE(timedOut);
}
