#pragma once

#include "platform/base/Error.h"
#include "platform/dispatch/Queue.h"

#include <memory>
#include <string>

namespace platform::sysext {

// What the system knows of one version of an extension.
struct ExtensionProperties {
    std::string bundleIdentifier;
    std::string bundleVersion;
    std::string url;  // where that version is installed from
};

// Hears how an activation request goes, on the queue given with the request.
class RequestDelegate {
public:
    enum class ReplacementAction { cancel = 0, replace = 1 };
    enum class Result { completed = 0, willCompleteAfterReboot = 1 };

    virtual ~RequestDelegate() = default;

    // Asked, and answered at once, when another version of the extension is installed.
    virtual ReplacementAction actionForReplacingExtension(const ExtensionProperties& existing,
                                                          const ExtensionProperties& replacement) = 0;
    virtual void requestNeedsUserApproval() = 0;
    virtual void requestDidFinishWithResult(Result result) = 0;
    virtual void requestDidFailWithError(const Error& error) = 0;
};

// The system's extension manager, and where it looks for the application that asks.
class ExtensionManager {
public:
    static constexpr const char* errorDomain = "OSSystemExtensionErrorDomain";
    enum ErrorCode {
        unknown = 1,
        unsupportedParentBundleLocation = 3,
        extensionNotFound = 4,
        requestCanceled = 11,
    };

    virtual ~ExtensionManager() = default;

    // Submits an activation request for the extension `identifier` of this application. The delegate is
    // held weakly and told on `delegateQueue`; a delegate that is gone declines the replacement.
    virtual void submitActivationRequest(const std::string& identifier, std::shared_ptr<dispatch::Queue> delegateQueue,
                                         std::weak_ptr<RequestDelegate> delegate) = 0;

    // The running application's location, and the folder the system installs extensions from: only
    // an application inside it may activate one.
    virtual std::string bundlePath() const = 0;
    virtual std::string applicationsFolder() const = 0;
};

}  // namespace platform::sysext
