#pragma once

#include "platform/sysext/SystemExtensions.h"

#include <map>
#include <optional>
#include <vector>

namespace platform::sysext {

// Extensions run as per-user services from the application's installation: a systemd user unit
// where `systemctl --user` works (the installation's own unit when systemd reads it, as from a
// package, otherwise one written for the user from the same text), and otherwise a detached
// process that outlives the application, under the unit's system-call rules and without new
// privileges.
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
        // identifier → the text of its user unit, with the executable's path and the version to
        // fill in as "@QUILLORY_EXTENSION_PATH@" and "@PROJECT_VERSION@"; the shipped unit is made
        // from the same text. An extension without one does not start under systemd.
        std::map<std::string, std::string> unitTemplates;
        // identifier → the file beside its executable that holds its seccomp program (the unit's
        // system-call rules), for the detached process. An extension without one does not start
        // detached.
        std::map<std::string, std::string> systemCallFilters;
        ServiceMode mode = ServiceMode::automatic;
    };

    // The layout of this build: the install prefix is the folder two levels above the executable
    // when that holds the installation's marker, otherwise the prefix the build was configured with.
    static Layout installedLayout();

    explicit UserServiceExtensionManager(Layout layout);

    void submitActivationRequest(const std::string& identifier, std::shared_ptr<dispatch::Queue> delegateQueue,
                                 std::weak_ptr<RequestDelegate> delegate) override;
    // For an application that has just started: a running extension of an older version, or one
    // running from a file that is gone (the package was upgraded or reinstalled under it), is
    // replaced by this installation's, after asking the delegate when it is older. Nothing is said
    // unless that fails; an extension that does not run stays off, and one of this version or a
    // later one running from its file is left alone.
    void renewRunningExtension(const std::string& identifier, std::shared_ptr<dispatch::Queue> delegateQueue,
                               std::weak_ptr<RequestDelegate> delegate);

    std::string bundlePath() const override { return layout_.bundlePath; }
    std::string applicationsFolder() const override { return layout_.applicationsFolder; }

private:
    Layout layout_;
    std::shared_ptr<dispatch::Queue> queue_;
};

}  // namespace platform::sysext
