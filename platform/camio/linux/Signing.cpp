#include "platform/camio/linux/Signing.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace platform::camio::linux {

namespace {

std::optional<std::string> canonical(const std::string& path) {
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return std::nullopt;
    return std::string(resolved);
}

// A group of this user alone may write as well: with user-private groups that is what umask 002 gives.
bool onlyOwnerWrites(const struct stat& st, bool directory, std::optional<gid_t> privateGroup) {
    if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
    if (st.st_mode & S_IWOTH) return false;
    return !(st.st_mode & S_IWGRP) || st.st_gid == privateGroup;
}

// The path itself, not what a symbolic link there points to.
bool onlyOwnerWrites(const std::string& path, bool directory, std::optional<gid_t> privateGroup) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && onlyOwnerWrites(st, directory, privateGroup);
}

// A user or group database entry: the buffer grows until it fits, up to a bound.
template <typename Entry, typename Lookup>
bool lookUp(Lookup lookup, Entry& entry, std::vector<char>& buffer) {
    for (std::size_t size = 4096; size <= 1024 * 1024; size *= 2) {
        buffer.resize(size);
        Entry* found = nullptr;
        const int error = lookup(&entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE) continue;
        return error == 0 && found;
    }
    return false;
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

// Field 22 of /proc/<pid>/stat, counted after the command name, which may hold anything.
std::optional<std::uint64_t> startTimeIn(const std::string& stat) {
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int i = 3; i < 22; ++i)
        if (!(fields >> field)) return std::nullopt;
    std::uint64_t start = 0;
    if (!(fields >> start)) return std::nullopt;
    return start;
}

}  // namespace

std::optional<Process> Process::of(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const auto stat = readBounded("/proc/" + std::to_string(pid) + "/stat", 4096);
    if (!stat) return std::nullopt;
    const auto start = startTimeIn(*stat);
    if (!start) return std::nullopt;
    return Process{pid, *start};
}

std::optional<gid_t> privateGroupOf(uid_t uid) {
    passwd user{};
    std::vector<char> userBuffer;
    if (!lookUp([uid](passwd* e, char* b, std::size_t n, passwd** r) { return ::getpwuid_r(uid, e, b, n, r); }, user,
                userBuffer))
        return std::nullopt;
    group own{};
    std::vector<char> groupBuffer;
    const gid_t gid = user.pw_gid;
    if (!lookUp([gid](group* e, char* b, std::size_t n, group** r) { return ::getgrgid_r(gid, e, b, n, r); }, own,
                groupBuffer))
        return std::nullopt;
    const std::string_view name = user.pw_name;
    if (name != own.gr_name) return std::nullopt;
    for (char** member = own.gr_mem; member && *member; ++member)
        if (name != *member) return std::nullopt;
    return gid;
}

SigningAuthority::SigningAuthority(std::vector<std::pair<std::string, std::string>> entries)
    : entries_(std::move(entries)), privateGroup_(privateGroupOf(::geteuid())) {}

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
    const auto privateGroup = privateGroupOf(::geteuid());
    if (!folder.empty() && onlyOwnerWrites(folder, true, privateGroup) && onlyOwnerWrites(list, false, privateGroup)) {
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

SigningAuthority::Verdict SigningAuthority::check(pid_t pid, uid_t uid) const {
    if (uid != ::geteuid() || pid <= 0) return {};
    // A replaced or deleted executable reads "<path> (deleted)" and so matches nothing.
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::string executable = executableOf(proc + "/exe");
    if (executable.empty()) return {};
    std::optional<std::string> identity;
    for (const auto& [path, identifier] : entries_) {
        if (path == executable) identity = identifier;
    }
    if (!identity) return {};
    // The right file, but run so that other code may act as it: refused.
    const auto environment = readBounded(proc + "/environ", maxEnvironment);
    if (!environment || loaderRedirected(*environment)) return {std::nullopt, Refusal::loader};
    const auto status = readBounded(proc + "/status", 64 * 1024);
    if (!status) return {};
    if (traced(*status)) return {std::nullopt, Refusal::traced};
    // A file, or a folder holding it, that someone else may write can hold someone else's code.
    struct stat running {};
    const auto slash = executable.rfind('/');
    if (::stat((proc + "/exe").c_str(), &running) != 0 || slash == std::string::npos) return {};
    if (!onlyOwnerWrites(running, false, privateGroup_) ||
        !onlyOwnerWrites(slash == 0 ? "/" : executable.substr(0, slash), true, privateGroup_))
        return {std::nullopt, Refusal::writable};
    return {identity, Refusal::none};
}

}  // namespace platform::camio::linux
