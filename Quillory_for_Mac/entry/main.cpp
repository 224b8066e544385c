// The process entry: the Qt application, the main queue on its event loop, the platform backends
// chosen once, and the root scene that owns the one model.
#include "QuilloryMacApp.h"
#include "SingleInstance.h"

#include "platform/app/linux/DesktopScreens.h"
#include "platform/app/linux/PortalWindowHandle.h"
#include "platform/app/linux/QtApp.h"
#include "platform/avcapture/linux/GstCaptureSystem.h"
#include "platform/camio/Hardware.h"
#include "platform/dispatch/linux/QtMainQueue.h"
#include "platform/net/linux/BeastConnection.h"
#include "platform/screencapture/backends/Backends.h"
#include "platform/sysext/linux/UserServiceExtensions.h"
#include "platform/web/linux/QtWebEngine.h"

#include <QApplication>
#include <QQuickStyle>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

// The screen-capture service, whichever backend the session calls for, with what the portal's
// backend asks of the app: where the restore token is kept, our window, the monitors' order.
std::shared_ptr<platform::screencapture::Service> makeScreenCaptureService(
    std::shared_ptr<platform::dispatch::Queue> mainQueue, std::shared_ptr<platform::app::Settings> settings,
    std::shared_ptr<platform::app::PortalWindowHandle> parent, std::shared_ptr<platform::app::DesktopScreens> screens) {
    platform::screencapture::ServiceOptions options{{}, {std::move(mainQueue), std::move(settings)}};
    options.x11.ownBundleIdentifier = std::string(platform::app::Bundle::appIdentifier);
    // The desktop's dialog belongs to our window.
    options.portal.parentWindow = [parent] { return parent->handle(); };
    // A granted monitor is named by its number where there are several.
    options.portal.monitors = [screens] {
        std::vector<platform::screencapture::Rect> monitors;
        for (const auto& a : screens->areas())
            monitors.push_back({double(a.x), double(a.y), double(a.width), double(a.height)});
        return monitors;
    };
    return platform::screencapture::makeService(std::move(options));
}

constexpr const char* usage =
    "Usage: Quillory_for_Mac [--help | --version]\n"
    "Show your screen behind your ink on the iPad, and your ink over your webcam.\n"
    "It lives in the system tray and in a window of its own; everything is set in its panel.\n"
    "\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n";

// What the command line asks for: nothing but the app, or an exit status once it has answered.
std::optional<int> answerCommandLine(int argc, char** argv) {
    bool help = false, version = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            help = true;
        } else if (std::strcmp(argv[i], "--version") == 0) {
            version = true;
        } else {
            const bool option = argv[i][0] == '-';
            std::fprintf(stderr, "Quillory_for_Mac: %s %s\nTry \"Quillory_for_Mac --help\".\n",
                         option ? "unknown option" : "unexpected argument", argv[i]);
            return 2;
        }
    }
    if (help)
        std::fputs(usage, stdout);
    else if (version)
        std::printf("Quillory for Mac %s\n", QUILLORY_VERSION);
    else
        return std::nullopt;
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

// A later start asked for the window: shown, raised and given the focus, with the desktop's token
// for it when the later start brought one.
void showWindow(QWindow* window, const std::string& token) {
    if (!window) return;
    // Qt's Wayland backend activates with the token in XDG_ACTIVATION_TOKEN, once.
    if (!token.empty()) qputenv("XDG_ACTIVATION_TOKEN", QByteArray::fromStdString(token));
    window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->requestActivate();
}

}  // namespace

int main(int argc, char** argv) {
    if (auto status = answerCommandLine(argc, argv)) return *status;
    // Before anything else: a later start only shows the running app's window.
    std::optional<SingleInstance> instance;
    if (const auto folder = SingleInstance::runtimeFolder(); !folder.empty()) {
        instance.emplace(folder, platform::app::Bundle::appIdentifier);
        switch (instance->claim()) {
        case SingleInstance::Claim::first: break;
        case SingleInstance::Claim::told: return 0;
        case SingleInstance::Claim::unanswered:
            std::fputs("Quillory for Mac is already running, but does not answer.\n", stderr);
            return 1;
        }
    }

    platform::web::prepareQtWebEngine();
    QApplication app(argc, argv);
    // Listening from here, a later start waits while this one comes up; its request is answered
    // once the window is there.
    QuilloryMacApp* shown = nullptr;
    std::optional<std::string> waiting;
    if (instance) {
        instance->listen([&shown, &waiting](const std::string& token) {
            if (shown)
                showWindow(shown->window(), token);
            else
                waiting = token;
        });
    }
    QApplication::setApplicationName("Quillory for Mac");
    QApplication::setDesktopFileName(platform::app::Bundle::appIdentifier);
    QQuickStyle::setStyle("Fusion");

    auto mainQueue = std::make_shared<platform::dispatch::QtMainQueue>();
    auto settings = platform::app::makeSettings();
    auto extensions = std::make_shared<platform::sysext::UserServiceExtensionManager>(
        platform::sysext::UserServiceExtensionManager::installedLayout());
    auto portalParent = std::make_shared<platform::app::PortalWindowHandle>();
    auto screens = std::make_shared<platform::app::DesktopScreens>();
    screens->watch();
    VirtualCamera::Platform camera{
        .settings = nullptr,  // the model's own, handed over when it makes the camera
        .capture = platform::avcapture::makeGstCaptureSystem(),
        .hardware = platform::camio::makeHardware(),
        .clock = platform::media::systemHostClock(),
        .extensions = extensions,
        .web = std::make_shared<platform::web::QtWebEngine>(),
    };
    Model::Platform backends{
        settings,
        platform::app::makePasteboard(),
        platform::app::makeWorkspace(),
        platform::app::makeBundle(),
        makeScreenCaptureService(mainQueue, settings, portalParent, screens),
        platform::net::makeBeastConnectionFactory(),
        camera,
    };
    QuilloryMacApp root(mainQueue, backends);
    portalParent->setWindow(root.window());
    // The camera of an earlier version, or of a file an upgrade replaced, makes way for this one's.
    extensions->renewRunningExtension(VirtualCamera::extensionIdentifier, mainQueue, root.model()->camera());
    shown = &root;
    if (waiting) showWindow(root.window(), *waiting);
    const int status = app.exec();
    instance.reset();  // its socket goes while the event loop's objects are still there
    return status;
}
