// The process entry: the Qt application, the main queue on its event loop, the platform backends
// chosen once, and the root scene that owns the one model.
#include "QuilloryMacApp.h"

#include "platform/app/linux/PortalWindowHandle.h"
#include "platform/app/linux/QtApp.h"
#include "platform/avcapture/linux/GstCaptureSystem.h"
#include "platform/camio/Hardware.h"
#include "platform/dispatch/linux/QtMainQueue.h"
#include "platform/net/linux/BeastConnection.h"
#include "platform/screencapture/linux/X11Service.h"
#include "platform/screencapture/portal/PortalService.h"
#include "platform/sysext/linux/UserServiceExtensions.h"
#include "platform/web/linux/QtWebEngine.h"

#include <QApplication>
#include <QQuickStyle>

#include <cstdlib>

namespace {

// The screen-capture backend follows the session: the desktop's portal on Wayland, X11 otherwise.
// A Wayland session without the portal keeps X11 where XWayland runs, else the portal backend,
// whose listing then says what is missing. Whether the portal is there is asked later, off the
// main thread: a portal that never answers does not hold the panel back.
std::shared_ptr<platform::screencapture::Service> makeScreenCaptureService(
    std::shared_ptr<platform::dispatch::Queue> mainQueue, std::shared_ptr<platform::app::UserDefaults> defaults,
    std::shared_ptr<platform::app::PortalWindowHandle> parent) {
    namespace portal = platform::screencapture::portal;
    auto x11 = [] {
        return platform::screencapture::makeX11Service(
            {std::nullopt, std::string(platform::app::Bundle::appIdentifier), std::nullopt});
    };
    if (!portal::isWaylandSession()) return x11();
    portal::PortalOptions options(std::move(mainQueue), std::move(defaults));
    // The desktop's dialog belongs to our window.
    options.parentWindow = [parent] { return parent->handle(); };
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return portal::makePortalService(std::move(options));
    return portal::makeWaylandService(std::move(options), x11());
}

}  // namespace

int main(int argc, char** argv) {
    platform::web::prepareQtWebEngine();
    QApplication app(argc, argv);
    QApplication::setApplicationName("Quillory for Mac");
    QApplication::setDesktopFileName(platform::app::Bundle::appIdentifier);
    QQuickStyle::setStyle("Fusion");

    auto mainQueue = std::make_shared<platform::dispatch::QtMainQueue>();
    auto defaults = platform::app::makeUserDefaults();
    auto portalParent = std::make_shared<platform::app::PortalWindowHandle>();
    VirtualCamera::Platform camera{
        defaults,
        platform::avcapture::makeGstCaptureSystem(),
        platform::camio::makeHardware(),
        platform::media::systemHostClock(),
        std::make_shared<platform::sysext::UserServiceExtensionManager>(
            platform::sysext::UserServiceExtensionManager::installedLayout()),
        std::make_shared<platform::web::QtWebEngine>(),
    };
    Model::Platform backends{
        defaults,
        platform::app::makePasteboard(),
        platform::app::makeWorkspace(),
        platform::app::makeBundle(),
        makeScreenCaptureService(mainQueue, defaults, portalParent),
        platform::net::makeBeastConnectionFactory(),
        camera,
    };
    QuilloryMacApp root(mainQueue, backends);
    portalParent->setWindow(root.window());
    return app.exec();
}
