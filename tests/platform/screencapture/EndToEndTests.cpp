// The app's model, driven as the panel drives it, shares a real window of another process to the
// tablet stand-in; the pictures follow the window's changes, also while it is covered or resized.
#include "Model.h"
#include "X11TestSupport.h"
#include "platform/app/linux/QtApp.h"
#include "platform/app/testing/FakeApp.h"
#include "platform/avcapture/testing/FakeCapture.h"
#include "platform/camio/testing/FakeHardware.h"
#include "platform/dispatch/testing/ManualQueue.h"
#include "platform/net/linux/BeastConnection.h"
#include "platform/screencapture/x11/X11Service.h"
#include "platform/sysext/testing/FakeExtensionManager.h"
#include "platform/web/testing/FakeWebView.h"
#include "tools/tablet/testing/StandIn.h"

#include <filesystem>
#include <fstream>

using namespace std::chrono_literals;
using namespace x11test;
using tablet::testing::StandIn;

namespace {

std::optional<platform::graphics::DecodedImage> savedPicture(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    return platform::graphics::decodeJPEG(bytes);
}

}  // namespace

TEST(CaptureEndToEnd, TheModelSharesARealWindowToTheTablet) {
    WindowProcess shared([] {
        auto args = windowArgs(100, 100, 640, 400, "00c000", "greenapp");
        args.insert(args.end(), {"--title", "Shared"});
        return args;
    }());
    const auto sandbox = std::filesystem::path(std::getenv("XDG_CONFIG_HOME"));
    const auto latest = sandbox / "latest.jpg";
    StandIn tablet({"--save", latest.string()});
    const auto settings = sandbox / "com.norvash.pellux.mac.conf";
    std::ofstream(settings) << "[General]\naddress=" << tablet.address() << "\n";

    auto main = std::make_shared<platform::dispatch::testing::ManualQueue>();
    auto stored = platform::app::makeSettings(settings);
    auto bundle = platform::app::makeBundle();
    VirtualCamera::Platform camera{stored,
                                   std::make_shared<platform::avcapture::testing::FakeCaptureSystem>(),
                                   std::make_shared<platform::camio::testing::FakeHardware>(),
                                   platform::media::systemHostClock(),
                                   std::make_shared<platform::sysext::testing::FakeExtensionManager>(),
                                   std::make_shared<platform::web::testing::FakeWebEngine>()};
    Model::Platform platform{stored,
                             std::make_shared<platform::app::testing::FakePasteboard>(),
                             std::make_shared<platform::app::testing::FakeWorkspace>(),
                             bundle,
                             platform::screencapture::makeX11Service(
                                 {std::nullopt, bundle->bundleIdentifier(), std::nullopt}),
                             platform::net::makeBeastConnectionFactory(),
                             camera};
    auto model = Model::make(main, platform);
    const std::string id = Source{Source::Kind::window(shared.window), ""}.id();

    // The panel opens: the window is in the picker; the user picks it and sends.
    auto listed = [&] {
        return std::any_of(model->sources().begin(), model->sources().end(), [&](const Source& s) { return s.id() == id; });
    };
    // Each listing gets five seconds: on a loaded machine one can take longer than a second, and
    // refreshing faster than they finish only queues more of them.
    for (int attempt = 0; attempt < 6 && !listed(); ++attempt) {
        model->refresh();
        main->runUntil(listed, 5000ms);
    }
    ASSERT_TRUE(listed()) << "error: " << model->error().value_or("none") << ", sources: " << model->sources().size();
    model->setSelected(id);
    model->selectionChanged();
    model->startSending();
    ASSERT_TRUE(tablet.waitForEvents("hello", 1, 10s));
    EXPECT_EQ(StandIn::fields(tablet.events("hello")[0])["name"], "greenapp \u2013 Shared");

    auto shows = [&](std::uint32_t rgb, int width, int height) {
        return main->runUntil(
            [&] {
                auto picture = savedPicture(latest);
                return picture && picture->width == width && picture->height == height &&
                       looksLike(at(*picture, width / 2, height / 2), rgb) && looksLike(at(*picture, 4, 4), rgb);
            },
            10000ms);
    };
    EXPECT_TRUE(shows(0x00c000, 640, 400));

    shared.send("color 0000ff");
    EXPECT_TRUE(shows(0x0000ff, 640, 400)) << "a change is sent";

    // Covered by another window, the shared window's own pixels still go out.
    WindowProcess cover(windowArgs(50, 50, 900, 600, "ffff00", "cover"));
    shared.send("color ff0000");
    EXPECT_TRUE(shows(0xff0000, 640, 400)) << "covered";

    // Resized, it fills the same picture size.
    shared.send("resize 960 600");
    shared.send("color 00c000");
    EXPECT_TRUE(shows(0x00c000, 640, 400)) << "resized";
    EXPECT_TRUE(model->sending());
    EXPECT_FALSE(model->error());

    model->stopSending();
    main->runUntil([&] { return false; }, 300ms);
}
