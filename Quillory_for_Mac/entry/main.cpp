// The process entry: the Qt application, the main queue on its event loop, the platform backends
// chosen once, and the root scene that owns the one model.
#include "QuilloryMacApp.h"

#include "platform/app/linux/QtApp.h"
#include "platform/avcapture/linux/GstCaptureSystem.h"
#include "platform/camio/Hardware.h"
#include "platform/dispatch/linux/QtMainQueue.h"
#include "platform/net/linux/BeastConnection.h"
#include "platform/screencapture/linux/X11Service.h"
#include "platform/sysext/linux/UserServiceExtensions.h"
#include "platform/web/linux/QtWebEngine.h"

#include <QApplication>
#include <QQuickStyle>

int main(int argc, char** argv) {
    platform::web::prepareQtWebEngine();
    QApplication app(argc, argv);
    QApplication::setApplicationName("Quillory for Mac");
    QApplication::setDesktopFileName(platform::app::Bundle::appIdentifier);
    QQuickStyle::setStyle("Fusion");

    auto mainQueue = std::make_shared<platform::dispatch::QtMainQueue>();
    auto defaults = platform::app::makeUserDefaults();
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
        platform::screencapture::makeX11Service({std::nullopt, std::string(platform::app::Bundle::appIdentifier), std::nullopt}),
        platform::net::makeBeastConnectionFactory(),
        camera,
    };
    QuilloryMacApp root(mainQueue, backends);
    return app.exec();
}
