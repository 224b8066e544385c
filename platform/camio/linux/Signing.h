#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::camio::linux {

// One process for as long as it lives: its pid and the moment it started (clock ticks after boot),
// so that a process given the same pid later is not taken for it.
struct Process {
    pid_t pid = 0;
    std::uint64_t startTime = 0;

    // The process that has `pid` now; none when there is none.
    static std::optional<Process> of(pid_t pid);
    bool operator==(const Process&) const = default;
};

// Which executables count as signed, and as whom. A peer's identity is taken from the kernel
// (the pid a packet came from and that pid's executable), never from what the peer says.
//
// Signed: the installed application of this install (its path compiled in), and whatever a
// "trusted-clients" file next to this process's own executable lists (lines "<path> <identifier>"),
// honoured only when neither the file nor its folder can be written by anyone but their owner,
// who must be this user or root, and this user's private group. An install under /usr leaves that
// folder to root.
class SigningAuthority {
public:
    // Why a process is not signed.
    enum class Refusal {
        none,      // it is
        unknown,   // another user's, gone, replaced, or no executable this authority signs
        loader,    // started so that the loader runs other code in it (or with an environment too long to read)
        traced,    // a tracer is attached
        writable,  // someone else may write the executable or its folder
    };
    struct Verdict {
        std::optional<std::string> identifier;
        Refusal refusal = Refusal::unknown;
    };

    static SigningAuthority forThisProcess();
    // The installed application, plus what `folder`/trusted-clients lists when it may be trusted.
    static SigningAuthority forInstall(const std::string& folder);
    explicit SigningAuthority(std::vector<std::pair<std::string, std::string>> entries);

    // None for another user's process, one whose executable is gone or replaced, or any other;
    // none too for the right executable run so that other code may act as it: a start-up
    // environment that preloads libraries or moves the loader's path, a process being traced, or
    // an executable (or its folder) that someone but its owner, this user or root, may write.
    std::optional<std::string> identify(pid_t pid, uid_t uid) const { return check(pid, uid).identifier; }
    // identify(), with the reason when the answer is none.
    Verdict check(pid_t pid, uid_t uid) const;

private:
    std::vector<std::pair<std::string, std::string>> entries_;  // canonical executable path → identifier
    std::optional<gid_t> privateGroup_;                         // this user's own, when it has one
};

// This user's private group: the user's primary group, named as the user, with no other members
// (where a umask of 002 is the custom). None when the user's group is shared.
std::optional<gid_t> privateGroupOf(uid_t uid);

}  // namespace platform::camio::linux
