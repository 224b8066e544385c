#include "platform/camio/linux/Signing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

namespace platform::camio::linux {

namespace {

std::optional<std::string> canonical(const std::string& path) {
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return std::nullopt;
    return std::string(resolved);
}

bool onlyOwnerWrites(const struct stat& st, bool directory) {
    if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The path itself, not what a symbolic link there points to.
bool onlyOwnerWrites(const std::string& path, bool directory) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && onlyOwnerWrites(st, directory);
}

// A start-up environment larger than this is not read to its end, and so not trusted.
constexpr std::size_t maxEnvironment = 256 * 1024;

// Reads at most `limit` bytes of a /proc file; none when it cannot be read or is longer.
std::optional<std::string> readBounded(const std::string& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(limit + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad() || static_cast<std::size_t>(in.gcount()) > limit) return std::nullopt;
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

// The loader was told to load code of someone's choosing (a preload, an audit library) or to
// look for libraries elsewhere.
bool loaderRedirected(const std::string& environment) {
    static constexpr std::string_view redirecting[] = {"LD_PRELOAD=", "LD_LIBRARY_PATH=", "LD_AUDIT="};
    std::string_view rest = environment;
    while (!rest.empty()) {
        const auto end = rest.find('\0');
        const std::string_view entry = rest.substr(0, end);
        for (const auto name : redirecting)
            if (entry.starts_with(name) && entry.size() > name.size()) return true;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

bool traced(const std::string& procStatus) {
    const auto at = procStatus.find("\nTracerPid:");
    if (at == std::string::npos) return true;  // cannot tell: as good as traced
    return std::strtol(procStatus.c_str() + at + 11, nullptr, 10) != 0;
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
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::string executable = executableOf(proc + "/exe");
    if (executable.empty()) return std::nullopt;
    std::optional<std::string> identity;
    for (const auto& [path, identifier] : entries_) {
        if (path == executable) identity = identifier;
    }
    if (!identity) return std::nullopt;
    // The right file, but run so that other code may act as it: refused.
    const auto environment = readBounded(proc + "/environ", maxEnvironment);
    if (!environment || loaderRedirected(*environment)) return std::nullopt;
    const auto status = readBounded(proc + "/status", 64 * 1024);
    if (!status || traced(*status)) return std::nullopt;
    // A file, or a folder holding it, that someone else may write can hold someone else's code.
    struct stat running {};
    const auto slash = executable.rfind('/');
    if (::stat((proc + "/exe").c_str(), &running) != 0 || !onlyOwnerWrites(running, false) || slash == std::string::npos ||
        !onlyOwnerWrites(slash == 0 ? "/" : executable.substr(0, slash), true))
        return std::nullopt;
    return identity;
}

}  // namespace platform::camio::linux
