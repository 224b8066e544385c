// The root scene in a process of its own, as screen readers and the keyboard meet it: the real
// panel, screen capture of the display and network, with a camera side that plays what this
// machine has not got (a webcam, an extension that asks for approval once). For tests that drive
// it from outside, through the accessibility bus or the X server. "--web" renders the ink page in
// the real web engine.
//   stdin:  "clipboard TEXT" puts TEXT on the clipboard the app reads; "webcams none" unplugs
//           the webcams, "webcams back" plugs them in again; "tray" is a click on the tray icon.
//   stdout: "opened URL" whenever the app opens an address; "exited" when its event loop ends.
// The fakes first: Qt's `emit` macro must not meet their functions of that name.
#include "platform/avcapture/testing/FakeCapture.h"

#include "QuilloryMacApp.h"

#include "platform/app/linux/QtApp.h"
#include "platform/camio/testing/FakeHardware.h"
#include "platform/dispatch/linux/QtMainQueue.h"
#include "platform/net/linux/BeastConnection.h"
#include "platform/screencapture/x11/X11Service.h"
#include "platform/sysext/testing/FakeExtensionManager.h"
#include "platform/web/linux/QtWebEngine.h"
#include "platform/web/testing/FakeWebView.h"

#include <QApplication>
#include <QQuickStyle>
#include <QSocketNotifier>

#include <unistd.h>
#include <iostream>

namespace {

// Main thread, as the real clipboard.
class LinePasteboard final : public platform::app::Pasteboard {
public:
    std::optional<std::string> text;
    std::optional<std::string> string() override { return text; }
};

// Main thread.
class PrintingWorkspace final : public platform::app::Workspace {
public:
    bool openURL(const std::string& url) override {
        std::cout << "opened " << url << std::endl;
        return true;
    }
    bool canOpenURL(const std::string&) const override { return true; }
};

// The first activation asks for approval, the next one installs the camera the device side
// then lists. Requests come on the main thread.
class ApprovingExtensions final : public platform::sysext::testing::FakeExtensionManager {
public:
    explicit ApprovingExtensions(std::shared_ptr<platform::camio::testing::FakeHardware> hardware)
        : hardware_(std::move(hardware)) {}

    void submitActivationRequest(const std::string& identifier, std::shared_ptr<platform::dispatch::Queue> queue,
                                 std::weak_ptr<platform::sysext::RequestDelegate> delegate) override {
        FakeExtensionManager::submitActivationRequest(identifier, std::move(queue), std::move(delegate));
        if (requests.size() == 1) return needsUserApproval();
        const auto device = hardware_->addDevice(std::string("Quillory Camera"));
        hardware_->addStream(device, 4);
        hardware_->addStream(device, 4);
        finish();
    }

private:
    std::shared_ptr<platform::camio::testing::FakeHardware> hardware_;
};

}  // namespace

int main(int argc, char** argv) {
    // "--web": the ink page in the real web engine, as the app has it; else a stand-in.
    const bool realWeb = argc > 1 && std::string(argv[1]) == "--web";
    if (realWeb) platform::web::prepareQtWebEngine();
    QApplication app(argc, argv);
    QApplication::setApplicationName("Quillory for Mac");
    QQuickStyle::setStyle("Fusion");

    auto mainQueue = std::make_shared<platform::dispatch::QtMainQueue>();
    auto settings = platform::app::makeSettings();
    auto pasteboard = std::make_shared<LinePasteboard>();
    auto webcams = std::make_shared<platform::avcapture::testing::FakeCaptureSystem>();
    const std::vector<platform::avcapture::CaptureDeviceRef>
        cameras{std::make_shared<platform::avcapture::testing::FakeDevice>("Desk Camera", "cam-1"),
                std::make_shared<platform::avcapture::testing::FakeDevice>("Studio Camera", "cam-2")};
    webcams->devices = cameras;
    auto hardware = std::make_shared<platform::camio::testing::FakeHardware>();
    VirtualCamera::Platform camera{settings,
                                   webcams,
                                   hardware,
                                   platform::media::systemHostClock(),
                                   std::make_shared<ApprovingExtensions>(hardware),
                                   realWeb ? std::shared_ptr<platform::web::WebEngine>(
                                                 std::make_shared<platform::web::QtWebEngine>())
                                           : std::make_shared<platform::web::testing::FakeWebEngine>()};
    Model::Platform backends{
        settings,
        pasteboard,
        std::make_shared<PrintingWorkspace>(),
        platform::app::makeBundle(),
        platform::screencapture::makeX11Service(
            {std::nullopt, std::string(platform::app::Bundle::appIdentifier), std::nullopt}),
        platform::net::makeBeastConnectionFactory(),
        camera,
    };
    auto root = std::make_unique<QuilloryMacApp>(mainQueue, backends);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    std::string pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) return input.setEnabled(false);
        pending.append(buffer, std::size_t(n));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line.rfind("clipboard ", 0) == 0) pasteboard->text = line.substr(10);
            if (line == "webcams none") webcams->plug({});
            if (line == "webcams back") webcams->plug(cameras);
            if (line == "tray") root->toggleDropDown();
        }
    });
    const int status = app.exec();
    std::cout << "exited" << std::endl;
    root.reset();
    return status;
}
