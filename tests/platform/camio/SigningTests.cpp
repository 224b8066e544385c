/*
 * Starts real child processes and checks which of them a SigningAuthority gives an identifier, and
 * which Refusal it reports for the others. An authority is built either from a table of path and
 * identifier or from an install folder, then asked about a pid together with the uid expected to
 * own it. Most children are copies of /bin/sleep, which stay alive long enough to be looked at and
 * are then killed and reaped. A freshly forked child still runs this test program, so the tests
 * wait for its exec before they trust an answer. Everything written lies under QUILLORY_SANDBOX,
 * which must be set, and cases that share a folder put its modes and groups back.
 */
#include "platform/camio/linux/Signing.h"

#include <gtest/gtest.h>

#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

using platform::camio::linux::SigningAuthority;
using Refusal = SigningAuthority::Refusal;

namespace {

// A group that is not this user's own: any as root, else one this user is in besides its own.
std::optional<gid_t> sharedGroup() {
    const auto own = platform::camio::linux::privateGroupOf(geteuid());
    // Root may hand a file to any gid, whether or not a group of that number exists.
    if (geteuid() == 0) return 4242;
    gid_t groups[256];
    // On failure n is -1, the loop does not run and the result is none, so the cases that need a
    // shared group are skipped.
    const int n = getgroups(256, groups);
    for (int i = 0; i < n; ++i)
        if (groups[i] != own) return groups[i];
    return std::nullopt;
}

// Hands `path` to `group`; false when it cannot be.
bool giveTo(const std::string& path, std::optional<gid_t> group) {
    // A uid of -1 leaves the owner as it is. Without privileges, chown accepts only a group the
    // user belongs to, hence the result that callers check.
    return group && chown(path.c_str(), static_cast<uid_t>(-1), *group) == 0;
}

std::string self() {
    char path[PATH_MAX];
    // readlink does not terminate what it writes, so the string is built from the returned length;
    // a failure (-1) gives an empty path.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return std::string(path, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// A folder of the sandbox holding a trusted-clients list that names this test program.
struct Install {
    std::string folder = std::string(std::getenv("QUILLORY_SANDBOX")) + "/install";
    Install() {
        std::filesystem::create_directories(folder);
        // The mode is set explicitly because the umask shapes what create_directories makes: under
        // umask 002 the folder would be 0775, which is one of the cases tested below.
        chmod(folder.c_str(), 0755);
        // The temporary stream closes at the end of this statement, so the whole list is on disk
        // before its mode is set and before an authority reads it.
        std::ofstream(folder + "/trusted-clients") << "# comment lines and relative paths are skipped\n"
                                                   << "relative/path com.example\n"
                                                   << self() << " com.norvash.pellux.mac\n";
        chmod((folder + "/trusted-clients").c_str(), 0644);
    }
};

}  // namespace

TEST(SigningAuthority, IdentityComesFromTheKernelsViewOfTheProcess) {
    const SigningAuthority authority({{self(), "com.norvash.pellux.mac"}});
    EXPECT_EQ(authority.identify(getpid(), geteuid()), "com.norvash.pellux.mac");
    // The process and its executable are the right ones here; only the expected owner differs, and
    // that alone must be enough to refuse.
    EXPECT_FALSE(authority.identify(getpid(), geteuid() + 1)) << "another user's process";
    EXPECT_FALSE(authority.identify(0, geteuid()));

    // Another program, whatever it might claim.
    const pid_t child = fork();
    if (child == 0) {
        execl("/bin/sleep", "sleep", "5", static_cast<char*>(nullptr));
        // _exit skips the exit handlers and stdio buffers inherited from the test program, which
        // would otherwise run or be flushed a second time in the child.
        _exit(127);
    }
    // Until the exec the child's executable is this test program, which the authority knows, so
    // asking too early would yield an identifier. The wait is at most 100 × 10 ms = 1 s, well
    // within the 5 s sleep.
    for (int i = 0; i < 100; ++i) {
        char path[PATH_MAX];
        const ssize_t n = readlink(("/proc/" + std::to_string(child) + "/exe").c_str(), path, sizeof path);
        if (n > 0 && std::string(path, n) != self()) break;
        usleep(10000);
    }
    EXPECT_FALSE(authority.identify(child, geteuid()));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

TEST(SigningAuthority, TrustedClientsListCountsOnlyWhenNobodyElseCanWriteIt) {
    Install install;
    // The untouched install must be accepted first; otherwise the refusals below would prove
    // nothing.
    EXPECT_EQ(SigningAuthority::forInstall(install.folder).identify(getpid(), geteuid()), "com.norvash.pellux.mac");

    const auto own = platform::camio::linux::privateGroupOf(geteuid());
    struct Case {
        const char* what;
        std::string path;
        mode_t mode;
        std::optional<gid_t> group;  // none: as it is
        bool trusted;
    };
    // Each case loosens one path, the list or its folder. The same 0664 is refused with a shared
    // group and accepted with the private one, so the group decides as well as the mode.
    const Case cases[] = {
        {"a list others may write", install.folder + "/trusted-clients", 0666, {}, false},
        {"a list a shared group may write", install.folder + "/trusted-clients", 0664, sharedGroup(), false},
        {"a folder others may write", install.folder, 0777, {}, false},
        {"a folder a shared group may write", install.folder, 0775, sharedGroup(), false},
        // umask 002 with user-private groups: nobody else is in that group.
        {"a list the user's private group may write", install.folder + "/trusted-clients", 0664, own, true},
        {"a folder the user's private group may write", install.folder, 0775, own, true},
    };
    for (const auto& c : cases) {
        // This is the same folder as `install`: constructing it again rewrites the list and resets
        // both modes, but does not touch the groups.
        Install fresh;
        if (c.group && !giveTo(c.path, c.group)) {
            std::printf("skipped (no such group here): %s\n", c.what);
            continue;
        }
        chmod(c.path.c_str(), c.mode);
        EXPECT_EQ(SigningAuthority::forInstall(fresh.folder).identify(getpid(), geteuid()).has_value(), c.trusted)
            << c.what;
        chmod(c.path.c_str(), c.path == fresh.folder ? 0755 : 0644);
        // The constructor of Install leaves groups alone, so a shared group left here would carry
        // over into the next case.
        giveTo(c.path, getegid());
    }
    std::filesystem::remove(install.folder + "/trusted-clients");
    EXPECT_FALSE(SigningAuthority::forInstall(install.folder).identify(getpid(), geteuid())) << "no list";
    EXPECT_FALSE(SigningAuthority::forInstall("").identify(getpid(), geteuid()));
}

TEST(SigningAuthority, TheAppOfTheSameInstallTreeIsSignedWhereverTheTreeLies) {
    namespace fs = std::filesystem;
    // No trusted-clients list is written in this tree, so the identity can come only from where
    // the program lies relative to the install folder: from prefix/libexec/quillory to prefix/bin.
    const fs::path prefix = fs::path(std::getenv("QUILLORY_SANDBOX")) / "prefix";
    fs::create_directories(prefix / "libexec/quillory");
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "elsewhere");
    // A real copy is needed: /proc/<pid>/exe shows the resolved file, so a symbolic link would
    // appear as the system's own sleep.
    fs::copy_file("/bin/sleep", prefix / "bin/Quillory_for_Mac", fs::copy_options::overwrite_existing);
    fs::copy_file("/bin/sleep", prefix / "elsewhere/Quillory_for_Mac", fs::copy_options::overwrite_existing);
    const auto authority = SigningAuthority::forInstall((prefix / "libexec/quillory").string());

    auto identityOf = [&](const fs::path& program) {
        const pid_t child = fork();
        if (child == 0) {
            execl(program.c_str(), "Quillory_for_Mac", "5", static_cast<char*>(nullptr));
            _exit(127);
        }
        std::optional<std::string> identity;
        // Polls because the child has no identity until its exec is done. The program expected to
        // have none uses up all 200 × 10 ms = 2 s, still less than the 5 s it sleeps.
        for (int i = 0; i < 200 && !identity; ++i) {
            identity = authority.identify(child, geteuid());
            if (!identity) usleep(10000);
        }
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return identity;
    };
    EXPECT_EQ(identityOf(prefix / "bin/Quillory_for_Mac"), "com.norvash.pellux.mac");
    EXPECT_EQ(identityOf(prefix / "elsewhere/Quillory_for_Mac"), std::nullopt) << "same name, other place";
}

namespace {

// A program of the sandbox, started with exactly `environment`, until it is gone.
class Started {
public:
    // The environment is taken by value, so the pointers collected in `env` stay valid up to the
    // exec. They are gathered before the fork, which leaves the child nothing to do but exec.
    Started(const std::string& program, std::vector<std::string> environment) {
        std::vector<char*> env;
        for (auto& e : environment) env.push_back(e.data());
        env.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("10"), nullptr};
            // execve passes on nothing but `env`, so loader variables set for the test run itself
            // cannot change a case's outcome.
            execve(program.c_str(), argv, env.data());
            _exit(127);
        }
        // Until the exec has happened: the child's executable is the program's.
        char wanted[PATH_MAX];
        // /proc shows the executable with links resolved, so the path must be resolved too, or a
        // sandbox reached through a link would never match.
        if (!realpath(program.c_str(), wanted)) return;
        for (int i = 0; i < 500; ++i) {
            char path[PATH_MAX];
            const ssize_t n = readlink(("/proc/" + std::to_string(pid_) + "/exe").c_str(), path, sizeof path);
            if (n > 0 && std::string(path, n) == wanted) break;
            usleep(10000);
        }
    }
    ~Started() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// The application's binary in a folder of the sandbox, as a user's install would hold it.
std::string installedCopy(const std::string& name) {
    namespace fs = std::filesystem;
    // Linux refuses to write to a file that is being executed, so a child started from an earlier
    // copy in the same folder must be gone before this is called again.
    const fs::path folder = fs::path(std::getenv("QUILLORY_SANDBOX")) / name;
    fs::create_directories(folder);
    chmod(folder.c_str(), 0755);
    fs::copy_file("/bin/sleep", folder / "Quillory_for_Mac", fs::copy_options::overwrite_existing);
    chmod((folder / "Quillory_for_Mac").c_str(), 0755);
    return (folder / "Quillory_for_Mac").string();
}

}  // namespace

TEST(SigningAuthority, TheRightExecutableRunSoThatOtherCodeMayActAsItIsRefused) {
    const std::string app = installedCopy("app");
    const SigningAuthority authority({{app, "com.norvash.pellux.mac"}});
    // Three of these put about 300 KiB ahead of the last variable. They are separate strings
    // because Linux limits a single one to 128 KiB with 4 KiB pages, and a longer one would make
    // the exec fail.
    const std::string padding(100 * 1024, 'x');
    struct Case {
        const char* what;
        std::vector<std::string> environment;
        bool signedApp;
    };
    // The executable and its path are the same throughout, so the environment alone decides. A
    // loader variable counts only when it has a value, and an LD_ name by itself is no reason to
    // refuse.
    const Case cases[] = {
        {"a plain start", {"PATH=/usr/bin:/bin", "HOME=/nowhere"}, true},
        {"empty loader variables", {"LD_PRELOAD=", "LD_LIBRARY_PATH="}, true},
        {"a harmless LD_ variable", {"LD_BIND_NOW=1"}, true},
        {"a preloaded library", {"PATH=/usr/bin", "LD_PRELOAD=libm.so.6"}, false},
        {"a moved library path", {"LD_LIBRARY_PATH=/tmp"}, false},
        {"an audit library", {"LD_AUDIT=libm.so.6"}, false},
        {"a preload behind more than can be read",
         {"A=" + padding, "B=" + padding, "C=" + padding, "LD_PRELOAD=libm.so.6"}, false},
    };
    for (const auto& c : cases) {
        Started child(app, c.environment);
        const auto verdict = authority.check(child.pid(), geteuid());
        EXPECT_EQ(verdict.identifier.has_value(), c.signedApp) << c.what;
        EXPECT_EQ(verdict.refusal, c.signedApp ? Refusal::none : Refusal::loader) << c.what;
    }
}

TEST(SigningAuthority, AFeederBeingTracedIsRefused) {
    const std::string app = installedCopy("traced");
    const SigningAuthority authority({{app, "com.norvash.pellux.mac"}});
    Started child(app, {});
    ASSERT_TRUE(authority.identify(child.pid(), geteuid())) << "untraced, it is the application";
    // PTRACE_SEIZE attaches without stopping the child, so it goes on running as before and having
    // a tracer is the only difference from the check above.
    ASSERT_EQ(ptrace(PTRACE_SEIZE, child.pid(), nullptr, nullptr), 0) << std::strerror(errno);
    const auto verdict = authority.check(child.pid(), geteuid());
    EXPECT_FALSE(verdict.identifier);
    EXPECT_EQ(verdict.refusal, Refusal::traced);
    ptrace(PTRACE_DETACH, child.pid(), nullptr, nullptr);
}

TEST(SigningAuthority, AnExecutableOthersMayWriteIsRefused) {
    const auto own = platform::camio::linux::privateGroupOf(geteuid());
    struct Case {
        const char* what;
        mode_t file;
        mode_t folder;
        std::optional<gid_t> group;  // of both; none: as created
        bool signedApp;
    };
    // The sticky bit keeps users from renaming or removing each other's files in a shared folder,
    // yet 01777 is refused just like 0777.
    const Case cases[] = {
        {"only its owner writes", 0755, 0755, {}, true},
        {"a shared group may write the file", 0775, 0755, sharedGroup(), false},
        {"a shared group may write its folder", 0755, 0775, sharedGroup(), false},
        {"anyone may write the file", 0757, 0755, {}, false},
        {"anyone may write its folder", 0755, 0777, {}, false},
        {"a shared folder with the sticky bit", 0755, 01777, {}, false},
        {"the user's private group may write both (umask 002)", 0775, 0775, own, true},
    };
    for (const auto& c : cases) {
        const std::string app = installedCopy("writable");
        // Cuts the file name off, so that /a/writable/program gives /a/writable.
        const std::string folder = app.substr(0, app.rfind('/'));
        if (c.group && !(giveTo(app, c.group) && giveTo(folder, c.group))) {
            std::printf("skipped (no such group here): %s\n", c.what);
            continue;
        }
        chmod(app.c_str(), c.file);
        chmod(folder.c_str(), c.folder);
        const SigningAuthority authority({{app, "com.norvash.pellux.mac"}});
        // Declared inside the loop so that it is killed and reaped at the end of each turn, before
        // installedCopy overwrites the executable again.
        Started child(app, {});
        const auto verdict = authority.check(child.pid(), geteuid());
        EXPECT_EQ(verdict.identifier.has_value(), c.signedApp) << c.what;
        EXPECT_EQ(verdict.refusal, c.signedApp ? Refusal::none : Refusal::writable) << c.what;
        chmod(folder.c_str(), 0755);
        // installedCopy sets the modes anew for the next case but not the groups, so both are
        // given back here.
        giveTo(app, getegid());
        giveTo(folder, getegid());
    }
}
