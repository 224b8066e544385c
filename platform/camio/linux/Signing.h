#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::camio::linux {

// Which executables count as signed, and as whom. A peer's identity is taken from the kernel
// (the socket's peer credentials and the pid's executable), never from what the peer says.
//
// Signed: the installed application of this install (its path compiled in), and whatever a
// "trusted-clients" file next to this process's own executable lists (lines "<path> <identifier>"),
// honoured only when neither the file nor its folder can be written by anyone but their owner,
// who must be this user or root. An install under /usr leaves that folder to root.
class SigningAuthority {
public:
    static SigningAuthority forThisProcess();
    // The installed application, plus what `folder`/trusted-clients lists when it may be trusted.
    static SigningAuthority forInstall(const std::string& folder);
    explicit SigningAuthority(std::vector<std::pair<std::string, std::string>> entries) : entries_(std::move(entries)) {}

    // None for another user's process, one whose executable is gone or replaced, or any other;
    // none too for the right executable run so that other code may act as it: a start-up
    // environment that preloads libraries or moves the loader's path, a process being traced, or
    // an executable (or its folder) that someone but its owner, this user or root, may write.
    std::optional<std::string> identify(pid_t pid, uid_t uid) const;

private:
    std::vector<std::pair<std::string, std::string>> entries_;  // canonical executable path → identifier
};

}  // namespace platform::camio::linux
