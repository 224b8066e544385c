#pragma once

#include "platform/sysext/SystemExtensions.h"

#include <map>
#include <optional>
#include <vector>

namespace platform::sysext {

// Extensions run as per-user services from the application's installation: a systemd user unit
// where `systemctl --user` works (the installation's own unit when systemd reads it, as from a
// package, otherwise one written for the user), and otherwise a detached process that outlives
// the application.
// Requests run one at a time on a queue of their own; answers go to the delegate's queue.
class UserServiceExtensionManager : public ExtensionManager {
public:
    enum class ServiceMode { automatic, systemd, detached };

    struct Layout {
        std::string bundlePath;          // the running application's executable
        std::string applicationsFolder;  // the install prefix, ending in "/"
        std::string version;             // of the application and the extensions it carries
        // identifier → the executable's name; looked for in these folders inside applicationsFolder
        std::map<std::string, std::string> extensions;
        std::vector<std::string> extensionFolders;
        // inside applicationsFolder: the systemd user units the installation ships, named "<identifier>.service"
        std::string unitFolder;
        std::string stateFolder;  // where detached services are recorded
        ServiceMode mode = ServiceMode::automatic;
    };

    // The layout of this build: the install prefix is the folder two levels above the executable
    // when that holds the installation's marker, otherwise the prefix the build was configured with.
    static Layout installedLayout();

    explicit UserServiceExtensionManager(Layout layout);

    void submitActivationRequest(const std::string& identifier, std::shared_ptr<dispatch::Queue> delegateQueue,
                                 std::weak_ptr<RequestDelegate> delegate) override;
    std::string bundlePath() const override { return layout_.bundlePath; }
    std::string applicationsFolder() const override { return layout_.applicationsFolder; }

private:
    Layout layout_;
    std::shared_ptr<dispatch::Queue> queue_;
};

}  // namespace platform::sysext
