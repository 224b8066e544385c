#include "platform/camio/linux/Signing.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

using platform::camio::linux::SigningAuthority;

namespace {

std::string self() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return std::string(path, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// A folder of the sandbox holding a trusted-clients list that names this test program.
struct Install {
    std::string folder = std::string(std::getenv("QUILLORY_SANDBOX")) + "/install";
    Install() {
        std::filesystem::create_directories(folder);
        chmod(folder.c_str(), 0755);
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
    EXPECT_FALSE(authority.identify(getpid(), geteuid() + 1)) << "another user's process";
    EXPECT_FALSE(authority.identify(0, geteuid()));

    // Another program, whatever it might claim.
    const pid_t child = fork();
    if (child == 0) {
        execl("/bin/sleep", "sleep", "5", static_cast<char*>(nullptr));
        _exit(127);
    }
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
    EXPECT_EQ(SigningAuthority::forInstall(install.folder).identify(getpid(), geteuid()), "com.norvash.pellux.mac");

    struct Case {
        const char* what;
        std::string path;
        mode_t mode;
    };
    const Case cases[] = {
        {"a list others may write", install.folder + "/trusted-clients", 0666},
        {"a list its group may write", install.folder + "/trusted-clients", 0664},
        {"a folder others may write", install.folder, 0777},
    };
    for (const auto& c : cases) {
        Install fresh;
        chmod(c.path.c_str(), c.mode);
        EXPECT_FALSE(SigningAuthority::forInstall(fresh.folder).identify(getpid(), geteuid())) << c.what;
        chmod(c.path.c_str(), c.path == fresh.folder ? 0755 : 0644);
    }
    std::filesystem::remove(install.folder + "/trusted-clients");
    EXPECT_FALSE(SigningAuthority::forInstall(install.folder).identify(getpid(), geteuid())) << "no list";
    EXPECT_FALSE(SigningAuthority::forInstall("").identify(getpid(), geteuid()));
}

TEST(SigningAuthority, TheAppOfTheSameInstallTreeIsSignedWhereverTheTreeLies) {
    namespace fs = std::filesystem;
    const fs::path prefix = fs::path(std::getenv("QUILLORY_SANDBOX")) / "prefix";
    fs::create_directories(prefix / "libexec/quillory");
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "elsewhere");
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
