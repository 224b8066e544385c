#pragma once

#include "VirtualCamera.h"

#include "platform/app/linux/QtApp.h"
#include "platform/media/HostClock.h"
#include "platform/sysext/linux/UserServiceExtensions.h"
#include "platform/web/linux/QtWebEngine.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace quillory::testing {

// An installation folder with the camera extension in it, and this process trusted to feed the sink
// as the installed application would be (the extension takes a client's identity from the kernel).
// `layout` makes this process the application of that installation. Ends the extension that an
// activation started from it.
struct InstalledExtension {
    InstalledExtension(const std::filesystem::path& prefix, const std::string& extensionExecutable) {
        namespace fs = std::filesystem;
        const fs::path folder = prefix / "libexec" / "quillory";
        fs::create_directories(folder);
        fs::create_directories(prefix / "share" / "quillory");
        // Renamed into place: the previous test's extension may still be running from it.
        fs::copy_file(extensionExecutable, folder / "com_norvash_pellux_mac_camera.new", fs::copy_options::overwrite_existing);
        fs::rename(folder / "com_norvash_pellux_mac_camera.new", folder / "com_norvash_pellux_mac_camera");
        // Its system-call filter, made beside the build's extension, for the detached process.
        const auto filter = fs::path(extensionExecutable).parent_path() / "com.norvash.pellux.mac.camera.seccomp";
        fs::copy_file(filter, folder / "com.norvash.pellux.mac.camera.seccomp", fs::copy_options::overwrite_existing);
        std::ofstream(prefix / "share" / "quillory" / "installed") << "Quillory\n";
        std::ofstream(folder / "trusted-clients") << fs::read_symlink("/proc/self/exe").string()
                                                  << " com.norvash.pellux.mac\n";
        fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
        layout = platform::sysext::UserServiceExtensionManager::installedLayout();
        layout.bundlePath = (prefix / "bin" / "Quillory_for_Mac").string();
        layout.applicationsFolder = prefix.string() + "/";
    }

    // Waits for it to be gone, so that the next test's activation starts one of its own.
    ~InstalledExtension() {
        const pid_t pid = extensionPid();
        if (pid <= 0 || ::kill(pid, SIGTERM) != 0) return;
        for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // The extension process that the last activation started, or 0.
    pid_t extensionPid() const {
        std::ifstream record(std::filesystem::path(layout.stateFolder) / "com.norvash.pellux.mac.camera.service");
        for (std::string line; std::getline(record, line);) {
            if (line.rfind("pid=", 0) == 0) return std::stoi(line.substr(4));
        }
        return 0;
    }

    // The application's camera with its real backends, activating the extension of this installation.
    std::shared_ptr<VirtualCamera> makeCamera(
        std::shared_ptr<platform::dispatch::Queue> main, std::shared_ptr<platform::avcapture::CaptureSystem> capture,
        std::shared_ptr<platform::camio::Hardware> hardware,
        std::shared_ptr<platform::app::Settings> settings = platform::app::makeSettings()) const {
        return VirtualCamera::make(std::move(main),
                                   {std::move(settings), std::move(capture), std::move(hardware),
                                    platform::media::systemHostClock(),
                                    std::make_shared<platform::sysext::UserServiceExtensionManager>(layout),
                                    std::make_shared<platform::web::QtWebEngine>()});
    }

    InstalledExtension(const InstalledExtension&) = delete;
    InstalledExtension& operator=(const InstalledExtension&) = delete;

    platform::sysext::UserServiceExtensionManager::Layout layout;
};

}  // namespace quillory::testing
