#pragma once

#include "Model.h"

#include "platform/app/linux/QtApp.h"
#include "platform/app/testing/FakeApp.h"
#include "platform/avcapture/testing/FakeCapture.h"
#include "platform/camio/testing/FakeHardware.h"
#include "platform/dispatch/testing/ManualQueue.h"
#include "platform/net/linux/BeastConnection.h"
#include "platform/screencapture/testing/FakeService.h"
#include "platform/sysext/testing/FakeExtensionManager.h"
#include "platform/web/testing/FakeWebView.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

// Readable failures for the link's state.
inline void PrintTo(const Sender::State& state, std::ostream* os) {
    const char* names[] = {"idle", "connecting", "connected", "failed"};
    *os << names[int(state.kind())];
    if (state.kind() == Sender::State::Case::failed) *os << "(\"" << state.message() << "\")";
}

namespace quillory_test {

// The camera controller's backends with nothing to find: no webcams, no extension.
inline VirtualCamera::Platform idleCamera(std::shared_ptr<platform::app::Settings> settings) {
    return {std::move(settings), std::make_shared<platform::avcapture::testing::FakeCaptureSystem>(),
            std::make_shared<platform::camio::testing::FakeHardware>(), platform::media::systemHostClock(),
            std::make_shared<platform::sysext::testing::FakeExtensionManager>(),
            std::make_shared<platform::web::testing::FakeWebEngine>()};
}

using platform::dispatch::testing::ManualQueue;
using platform::screencapture::ShareableContent;
using platform::screencapture::Window;
using platform::screencapture::testing::FakeService;
using State = Sender::State;

// Counts the link's connection attempts; the connections themselves are real.
class CountingConnections : public platform::net::ConnectionFactory {
public:
    std::shared_ptr<platform::net::ConnectionFactory> inner = platform::net::makeBeastConnectionFactory();
    std::atomic<int> made{0};
    std::shared_ptr<platform::net::Connection> makeConnection(const std::string& url) override {
        ++made;
        return inner->makeConnection(url);
    }
};

inline Window window(std::uint32_t id, const std::string& app, const std::string& title) {
    Window w;
    w.windowID = id;
    w.frame = {0, 0, 800, 600};
    w.title = title;
    w.owningApplication = platform::screencapture::RunningApplication{"org.example." + app, app, 0};
    w.isOnScreen = true;
    return w;
}

inline ShareableContent desk(std::vector<Window> windows, int displays = 1) {
    ShareableContent content;
    for (int i = 1; i <= displays; ++i) content.displays.push_back({std::uint32_t(i), 1920, 1080, {}});
    content.windows = std::move(windows);
    return content;
}

// A model on the test's main queue with fake screen and clipboard, a settings file of its own
// (per test, so no cached copy of another test's file can answer) and the real network.
class ModelTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualQueue> main = std::make_shared<ManualQueue>();
    std::shared_ptr<FakeService> screen = std::make_shared<FakeService>();
    std::shared_ptr<platform::app::testing::FakePasteboard> pasteboard =
        std::make_shared<platform::app::testing::FakePasteboard>();
    std::shared_ptr<platform::app::testing::FakeWorkspace> workspace =
        std::make_shared<platform::app::testing::FakeWorkspace>();
    std::shared_ptr<CountingConnections> connections = std::make_shared<CountingConnections>();
    // The camera controller's backends.
    std::shared_ptr<platform::avcapture::testing::FakeCaptureSystem> webcams =
        std::make_shared<platform::avcapture::testing::FakeCaptureSystem>();
    std::shared_ptr<platform::camio::testing::FakeHardware> hardware =
        std::make_shared<platform::camio::testing::FakeHardware>();
    std::shared_ptr<platform::sysext::testing::FakeExtensionManager> extensions =
        std::make_shared<platform::sysext::testing::FakeExtensionManager>();
    std::shared_ptr<platform::web::testing::FakeWebEngine> web = std::make_shared<platform::web::testing::FakeWebEngine>();
    std::filesystem::path settingsFile;
    std::shared_ptr<Model> model;
    std::vector<Model::Field> changes;
    std::vector<State> statuses;

    void SetUp() override { freshSettings(""); }

    // A new, empty settings file; `suffix` tells apart the launches of one test.
    void freshSettings(const std::string& suffix) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        settingsFile = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) /
                       (std::string(info->test_suite_name()) + "." + info->name() + suffix + ".conf");
        std::filesystem::create_directories(settingsFile.parent_path());
        std::filesystem::remove(settingsFile);
    }

    void TearDown() override {
        if (model && model->sending()) model->stopSending();
        main->runUntilIdle();
    }

    void writeSettings(const std::string& lines) { std::ofstream(settingsFile) << "[General]\n" << lines; }

    std::string settings() const {
        std::ifstream in(settingsFile);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool stored(const std::string& line) const { return settings().find(line + "\n") != std::string::npos; }

    Model::Platform platform() {
        auto settings = platform::app::makeSettings(settingsFile);
        return {settings,    pasteboard, workspace, platform::app::makeBundle(), screen, connections,
                {settings, webcams, hardware, platform::media::systemHostClock(), extensions, web}};
    }

    void launch() {
        model = Model::make(main, platform());
        model->onChange = [this](Model::Field field) {
            changes.push_back(field);
            if (field == Model::Field::status) statuses.push_back(model->status());
        };
        main->runUntilIdle();
    }

    // Launches with window 7 (of "Notes") on screen and stored as the choice, and `address` stored;
    // true once the list has come and the choice names a listed source.
    bool launchWithNotesChosen(const std::string& address) {
        screen->setContent(desk({window(7, "Notes", "a")}));
        writeSettings("address=" + address + "\nsource=w7\n");
        launch();
        model->refresh();
        return waitFor([&] { return model->selectedSource().has_value(); });
    }

    // Runs the main queue until `done` holds, for real peers that answer from other threads.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return main->runUntil(done, timeout);
    }

    int count(Model::Field field) const { return int(std::count(changes.begin(), changes.end(), field)); }
};

}  // namespace quillory_test
