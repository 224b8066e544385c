#include "platform/camio/linux/Signing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace platform::camio::linux {

namespace {

std::optional<std::string> canonical(const std::string& path) {
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return std::nullopt;
    return std::string(resolved);
}

bool onlyOwnerWrites(const std::string& path, bool directory) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string executableOf(const std::string& procExe) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink(procExe.c_str(), target, sizeof target - 1);
    if (n <= 0) return {};
    return std::string(target, static_cast<std::size_t>(n));
}

}  // namespace

SigningAuthority SigningAuthority::forThisProcess() {
    const std::string self = executableOf("/proc/self/exe");
    const auto slash = self.rfind('/');
    return forInstall(slash != std::string::npos && slash > 0 ? self.substr(0, slash) : std::string());
}

SigningAuthority SigningAuthority::forInstall(const std::string& folder) {
    std::vector<std::pair<std::string, std::string>> entries;
    entries.emplace_back(canonical(QUILLORY_SIGNED_APP_PATH).value_or(QUILLORY_SIGNED_APP_PATH), QUILLORY_SIGNED_APP_ID);
    // An install tree moved or installed elsewhere (cmake --install --prefix) keeps its app beside it.
    if (!folder.empty()) {
        if (auto beside = canonical(folder + "/" QUILLORY_SIGNED_APP_FROM_EXTENSION))
            entries.emplace_back(*beside, QUILLORY_SIGNED_APP_ID);
    }
    const std::string list = folder + "/trusted-clients";
    if (!folder.empty() && onlyOwnerWrites(folder, true) && onlyOwnerWrites(list, false)) {
        std::ifstream in(list);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string path, identifier;
            if (!(fields >> path >> identifier) || path.empty() || path[0] != '/') continue;
            if (auto resolved = canonical(path)) entries.emplace_back(*resolved, identifier);
        }
    }
    return SigningAuthority(std::move(entries));
}

std::optional<std::string> SigningAuthority::identify(pid_t pid, uid_t uid) const {
    if (uid != ::geteuid() || pid <= 0) return std::nullopt;
    // A replaced or deleted executable reads "<path> (deleted)" and so matches nothing.
    const std::string executable = executableOf("/proc/" + std::to_string(pid) + "/exe");
    if (executable.empty()) return std::nullopt;
    for (const auto& [path, identifier] : entries_) {
        if (path == executable) return identifier;
    }
    return std::nullopt;
}

}  // namespace platform::camio::linux
