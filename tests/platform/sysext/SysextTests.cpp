// Activation requests against a real installation folder, with real detached processes.
#include "platform/sysext/linux/UserServiceExtensions.h"

#include "platform/dispatch/testing/ManualQueue.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::sysext::ExtensionProperties;
using platform::sysext::RequestDelegate;
using platform::sysext::UserServiceExtensionManager;

namespace {

// Runs activation and renewal requests through a manager built for a throwaway installation
// folder, then checks both what the delegate heard and what the system shows: processes, /proc
// entries, state files and unit files. The fixture describes the installation in a layout, and
// each request goes to a new manager, so what carries over from one request to the next lives on
// disk or in running processes. Answers reach the recording delegate while the test pumps the
// manual queue. The second fixture switches the same layout to systemd mode and puts a scripted
// systemctl first on the search path. Table-driven tests call TearDown and SetUp themselves
// between cases.
constexpr const char* kIdentifier = "com.norvash.pellux.mac.camera";

// Records what the manager says, in order, and answers a replacement question with the preset
// `answer`. Nothing is cleared between requests, so tests that submit several compare the whole
// list, look at its last entry or install a new delegate.
struct Delegate : RequestDelegate {
    ReplacementAction actionForReplacingExtension(const ExtensionProperties& existing,
                                                  const ExtensionProperties& replacement) override {
        questions.push_back({existing, replacement});
        return answer;
    }
    void requestNeedsUserApproval() override { events.push_back("approval"); }
    void requestDidFinishWithResult(Result) override { events.push_back("finished"); }
    void requestDidFailWithError(const platform::Error& error) override {
        events.push_back("failed");
        errors.push_back(error);
    }

    ReplacementAction answer = ReplacementAction::replace;
    // Each pair holds the existing extension first and its replacement second.
    std::vector<std::pair<ExtensionProperties, ExtensionProperties>> questions;
    std::vector<std::string> events;
    std::vector<platform::Error> errors;
};

// Tells whether a process still runs, counting a zombie as ended. Signal 0 delivers nothing and
// just checks that the process exists, which stays true for a zombie until its parent reaps it, so
// the state letter decides.
bool alive(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The program name stands in parentheses and may itself contain ")", so the search is from the
    // end. In "77 (a) b) Z 1" the last ")" is followed by a space and then the state, two
    // characters on. If the file could not be read there is no ")", and the answer of kill stands.
    const auto close = text.rfind(')');
    return close == std::string::npos || text.at(close + 2) != 'Z';
}

struct SysextFixture : ::testing::Test {
    void SetUp() override {
        // mkdtemp writes the chosen name into this array, so it has to be a writable copy and not
        // a pointer to the literal.
        char folder[] = "/tmp/quillory-sysext.XXXXXX";
        ASSERT_TRUE(::mkdtemp(folder));
        root = folder;
        prefix = root / "prefix";
        fs::create_directories(prefix / "libexec");
        fs::create_directories(prefix / "bin");
        executable = (prefix / "libexec" / "com_norvash_pellux_mac_camera").string();
        fs::copy_file(DUMMY_EXTENSION, executable);
        // Just a path in the layout: no file is put there, and the one test that needs a program
        // in this place copies it in itself.
        layout.bundlePath = (prefix / "bin" / "Quillory_for_Mac").string();
        layout.applicationsFolder = prefix.string() + "/";
        layout.version = "1.0.0";
        // Maps the identifier to the executable's file name, which is looked for in the folders
        // below the prefix listed next. The name has to match the copy made above.
        layout.extensions = {{kIdentifier, "com_norvash_pellux_mac_camera"}};
        layout.extensionFolders = {"libexec", "bin"};
        layout.stateFolder = (root / "state").string();
        // Extensions run as plain detached processes here; the systemd fixture overrides this
        // after calling this SetUp.
        layout.mode = UserServiceExtensionManager::ServiceMode::detached;
        fs::copy_file(CAMERA_SECCOMP, prefix / "libexec" / "camera.seccomp");
        layout.systemCallFilters = {{kIdentifier, "camera.seccomp"}};
        layout.unitTemplates = {{kIdentifier, unitTemplate()}};
    }

    static std::string unitTemplate() {
        std::ifstream in(CAMERA_UNIT_TEMPLATE);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    // The file of the running extension replaced under it, as a package upgrade does.
    void replaceExecutable() {
        // The copy goes to a second name and is then renamed over the first. The rename gives the
        // path a new file while the running process keeps the old one, whereas Linux refuses to
        // write into an executable that is being run. The temporary name is free again afterwards,
        // so this can be called repeatedly.
        const auto next = executable + ".next";
        fs::copy_file(DUMMY_EXTENSION, next);
        fs::rename(next, executable);
    }

    // Asks a manager to renew what runs, and gives it time to finish.
    void renew() {
        UserServiceExtensionManager manager(layout);
        manager.renewRunningExtension(kIdentifier, main, delegate);
        // A renewal that succeeds, or has nothing to do, reports no event to wait for. The
        // condition is therefore false throughout and the queue is pumped for the full 1.5
        // seconds.
        main->runUntil([] { return false; }, 1500ms);
        // Noted for TearDown: a detached extension does not end with the manager or the test.
        if (auto pid = recordedPid()) started.push_back(*pid);
    }
    // Also called by hand between table cases. `started` keeps the pids of earlier cases, so each
    // is checked for life before it is killed.
    void TearDown() override {
        for (pid_t pid : started) {
            if (alive(pid)) ::kill(pid, SIGKILL);
        }
        fs::remove_all(root);
    }

    // Submits one request and waits for its answer.
    void activate() {
        // Events pile up over several activations, so the wait is for one more than there were
        // before, not for a list that is no longer empty.
        const auto before = delegate->events.size();
        UserServiceExtensionManager manager(layout);
        manager.submitActivationRequest(kIdentifier, main, delegate);
        // A failed ASSERT leaves this helper but not the test that called it; the test goes on to
        // its own checks.
        ASSERT_TRUE(main->runUntil([&] { return delegate->events.size() > before; }, 10s));
        if (auto pid = recordedPid()) started.push_back(*pid);
    }

    // Reads the pid from the state file, which holds one key=value pair per line: "pid=4242" gives
    // 4242. Without the file or without such a line the result is empty, which tests take as
    // nothing recorded.
    std::optional<pid_t> recordedPid() const {
        std::ifstream in(fs::path(layout.stateFolder) / (std::string(kIdentifier) + ".service"));
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("pid=", 0) == 0) return std::stoi(line.substr(4));
        }
        return std::nullopt;
    }

    // Another version, running, as an earlier application left it.
    pid_t startOtherVersion(const std::string& version) {
        // A file of its own, so that /proc shows this process running from somewhere other than
        // the installation. The copy fails if the file exists, so this can be called once per test
        // folder.
        const std::string old = (root / "old_extension").string();
        fs::copy_file(DUMMY_EXTENSION, old);
        // Unlike an extension the manager detaches, this process is the test's own child. Once it
        // ends it stays a zombie until oldEnded() reaps it.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setsid();
            ::execl(old.c_str(), old.c_str(), nullptr);
            ::_exit(127);
        }
        fs::create_directories(layout.stateFolder);
        // The same record that recordedPid() reads, written by hand so that the manager finds a
        // running extension of the given version.
        std::ofstream(fs::path(layout.stateFolder) / (std::string(kIdentifier) + ".service"))
            << "pid=" << pid << "\nversion=" << version << "\nexecutable=" << old << "\n";
        oldChild = pid;
        // Gives the child time to reach exec; until then /proc still shows it as the test program.
        std::this_thread::sleep_for(100ms);
        return pid;
    }

    // Waits up to about five seconds (100 rounds of 50 ms) for the child to end, and reaps it.
    // True can come back once per child: after that waitpid no longer knows the pid, and a second
    // call would run through all rounds and return false.
    bool oldEnded() {
        for (int i = 0; i < 100; ++i) {
            int status = 0;
            if (::waitpid(oldChild, &status, WNOHANG) == oldChild) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    fs::path root, prefix;
    std::string executable;
    UserServiceExtensionManager::Layout layout;
    // The queue handed to the manager with each request. Tests drive it through runUntil, so the
    // delegate is called at known points of the test.
    std::shared_ptr<platform::dispatch::testing::ManualQueue> main =
        std::make_shared<platform::dispatch::testing::ManualQueue>();
    std::shared_ptr<Delegate> delegate = std::make_shared<Delegate>();
    // Pids that TearDown has to kill if they still run.
    std::vector<pid_t> started;
    pid_t oldChild = 0;
};

TEST_F(SysextFixture, NotRunningIsStartedDetachedFromTheInstallation) {
    activate();
    ASSERT_EQ(delegate->events, std::vector<std::string>{"finished"});
    const auto pid = recordedPid();
    ASSERT_TRUE(pid);
    EXPECT_TRUE(alive(*pid));
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*pid) + "/exe"), fs::path(executable));
    EXPECT_NE(::getsid(*pid), ::getsid(0)) << "a session of its own";
    std::ifstream stat("/proc/" + std::to_string(*pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The text after the last ")" and its space begins with the state and the parent's pid: "77
    // (name) S 1 ..." leaves "S 1 ...", so two reads reach the parent.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    EXPECT_NE(parent, ::getpid()) << "not our child: it outlives the application";
    // Under the unit's system-call rules, as systemd would run it.
    std::ifstream statusFile("/proc/" + std::to_string(*pid) + "/status");
    const std::string status((std::istreambuf_iterator<char>(statusFile)), {});
    // Mode 2 means that a seccomp filter is in force. The next check belongs with it: without
    // extra privileges, the kernel accepts a filter only from a process that has set no_new_privs.
    EXPECT_NE(status.find("\nSeccomp:\t2\n"), std::string::npos) << status;
    EXPECT_NE(status.find("\nNoNewPrivs:\t1\n"), std::string::npos) << status;
}

// The application's own descriptors (its sockets, the web engine's, its files) stay with it: held
// by the extension, they would outlive the application and keep its helpers waiting for it.
TEST_F(SysextFixture, TheDetachedExtensionHoldsNoneOfTheApplicationsDescriptors) {
    // Both ends stay open across the activation, so a child that did not close what it inherited
    // would show them in its descriptor list.
    int inherited[2];
    ASSERT_EQ(::pipe(inherited), 0);  // no close-on-exec, as many a library leaves its own
    activate();
    ::close(inherited[0]);
    ::close(inherited[1]);
    const auto pid = recordedPid();
    ASSERT_TRUE(pid);
    std::vector<std::string> open;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(*pid) + "/fd"))
        open.push_back(entry.path().filename().string() + " -> " + fs::read_symlink(entry.path()).string());
    // Directory order is unspecified, so the list is sorted before the exact comparison, in which
    // one extra descriptor is enough to fail.
    std::sort(open.begin(), open.end());
    EXPECT_EQ(open, (std::vector<std::string>{"0 -> /dev/null", "1 -> /dev/null", "2 -> /dev/null"}));
}

TEST_F(SysextFixture, RunningFromAReplacedFileIsStartedAgain) {
    activate();
    const auto first = recordedPid();
    ASSERT_TRUE(first);
    replaceExecutable();
    // The version is still 1.0.0 and the process still runs. What differs is the file behind the
    // path, and that alone has to lead to a new process.
    activate();
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"finished", "finished"}));
    EXPECT_TRUE(delegate->questions.empty()) << "same version: nothing to ask";
    ASSERT_TRUE(recordedPid());
    EXPECT_NE(*recordedPid(), *first);
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*recordedPid()) + "/exe"), fs::path(executable));
}

// At the application's start: what runs from an older version or a replaced file makes way for this
// installation's, and nothing is said unless that fails.
TEST_F(SysextFixture, StartRenewsAnExtensionFromAnOlderOrReplacedFile) {
    // `arrange` sets up what is running before the renewal. `renewed` says whether the recorded
    // pid must change, and the last two fields are what the delegate must have heard during the
    // renewal alone.
    struct Case {
        const char* name;
        std::function<void(SysextFixture&)> arrange;
        bool renewed;
        std::size_t questions;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"the file replaced under it",
         [](SysextFixture& f) {
             f.activate();
             f.replaceExecutable();
         },
         true,
         0,
         {}},
        {"an older version", [](SysextFixture& f) { f.startOtherVersion("0.10.0"); }, true, 1, {}},
        {"a later version", [](SysextFixture& f) { f.startOtherVersion("1.0.10"); }, false, 0, {}},
        {"the current one", [](SysextFixture& f) { f.activate(); }, false, 0, {}},
        {"none running", [](SysextFixture&) {}, false, 0, {}},
        {"replacing fails",
         [](SysextFixture& f) {
             f.activate();
             f.replaceExecutable();
             // The running process already has its filter, so the damage shows up only when a
             // successor is to be started. The expected outcome is one "failed" event and a record
             // that still names the old pid.
             std::ofstream(f.prefix / "libexec" / "camera.seccomp", std::ios::trunc) << "damaged";
         },
         false,
         0,
         {"failed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first round discards the folder that the test framework's own SetUp made; each later
        // one clears away the case before it.
        TearDown();
        SetUp();
        c.arrange(*this);
        const auto before = recordedPid();
        // Arranging may have activated an extension and left a "finished" event. A new delegate
        // leaves just what the renewal says.
        delegate = std::make_shared<Delegate>();
        renew();
        EXPECT_EQ(delegate->questions.size(), c.questions);
        EXPECT_EQ(delegate->events, c.events);
        if (!before) {
            EXPECT_FALSE(recordedPid()) << "nothing is started";
            continue;
        }
        ASSERT_TRUE(recordedPid());
        EXPECT_EQ(*recordedPid() != *before, c.renewed);
        if (c.renewed) {
            EXPECT_TRUE(alive(*recordedPid()));
            EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*recordedPid()) + "/exe"), fs::path(executable));
            // The test's own child is left out here and checked below through oldEnded(), which
            // also reaps it. An extension the manager detached is not a child and cannot be waited
            // for, so it is looked up by pid.
            EXPECT_FALSE(alive(*before) && *before != oldChild) << "the old one ended";
            if (*before == oldChild) {
                EXPECT_TRUE(oldEnded());
            }
        }
    }
}

TEST_F(SysextFixture, SameVersionRunningIsLeftAsItIs) {
    activate();
    const auto first = recordedPid();
    activate();
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"finished", "finished"}));
    // The same pid after two activations shows that the process was neither stopped nor started
    // again.
    EXPECT_EQ(recordedPid(), first);
    EXPECT_TRUE(delegate->questions.empty());
}

TEST_F(SysextFixture, StaleRecordStartsItAgain) {
    activate();
    const auto first = recordedPid();
    ASSERT_TRUE(first);
    ::kill(*first, SIGKILL);
    // The process is no child of the test, so waitpid cannot be used; it is polled for up to about
    // two seconds. The state file goes on naming the dead pid, which is the stale record the next
    // activation meets.
    for (int i = 0; i < 100 && alive(*first); ++i) std::this_thread::sleep_for(20ms);
    activate();
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"finished", "finished"}));
    ASSERT_TRUE(recordedPid());
    EXPECT_NE(*recordedPid(), *first);
    EXPECT_TRUE(alive(*recordedPid()));
}

TEST_F(SysextFixture, OtherVersionIsReplacedAfterTheQuestion) {
    const pid_t old = startOtherVersion("0.9.0");
    activate();
    // Activation asks before it replaces another version. The existing side carries the version
    // from the state record, the replacement side the version and path of this installation.
    ASSERT_EQ(delegate->questions.size(), 1u);
    EXPECT_EQ(delegate->questions[0].first.bundleVersion, "0.9.0");
    EXPECT_EQ(delegate->questions[0].second.bundleVersion, "1.0.0");
    EXPECT_EQ(delegate->questions[0].second.url, executable);
    EXPECT_EQ(delegate->events, std::vector<std::string>{"finished"});
    EXPECT_TRUE(oldEnded());
    ASSERT_TRUE(recordedPid());
    EXPECT_NE(*recordedPid(), old);
    EXPECT_TRUE(alive(*recordedPid()));
}

TEST_F(SysextFixture, DeclinedReplacementFailsAndKeepsTheOldOne) {
    delegate->answer = RequestDelegate::ReplacementAction::cancel;
    // A later version than the installed 1.0.0. An activation puts the question for it too, while
    // a renewal at start leaves a later version alone without asking.
    const pid_t old = startOtherVersion("2.0.0");
    activate();
    ASSERT_EQ(delegate->events, std::vector<std::string>{"failed"});
    EXPECT_FALSE(delegate->errors[0].localizedDescription.empty());
    EXPECT_EQ(delegate->errors[0].code, UserServiceExtensionManager::requestCanceled);
    EXPECT_TRUE(alive(old));
    ::kill(old, SIGKILL);
    // Reaps the child just killed, so that TearDown finds no process left under its pid.
    EXPECT_TRUE(oldEnded());
}

TEST_F(SysextFixture, FailuresCarryAReadableDescription) {
    // `code` is the error code expected, and `mentions` a piece of text that the readable
    // description must contain.
    struct Case {
        const char* name;
        std::function<void(SysextFixture&)> arrange;
        int code;
        std::string mentions;
    };
    const Case cases[] = {
        {"run from outside the installation",
         [](SysextFixture& f) { f.layout.bundlePath = "/work/build/Quillory_for_Mac/entry/Quillory_for_Mac"; },
         UserServiceExtensionManager::unsupportedParentBundleLocation, "installed in"},
        {"extension missing from the installation", [](SysextFixture& f) { fs::remove(f.executable); },
         UserServiceExtensionManager::extensionNotFound, kIdentifier},
        {"system-call filter missing", [](SysextFixture& f) { fs::remove(f.prefix / "libexec" / "camera.seccomp"); },
         UserServiceExtensionManager::unknown, "system-call filter"},
        {"extension that cannot run",
         [](SysextFixture& f) {
             fs::permissions(f.executable, fs::perms::owner_read | fs::perms::owner_exec);
             std::ofstream(f.executable, std::ios::trunc) << "not a program";
         },
         UserServiceExtensionManager::unknown, "Could not start"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        // Also undoes what the case before changed in the layout, since SetUp assigns the bundle
        // path and the other fields anew.
        SetUp();
        c.arrange(*this);
        activate();
        // The delegate is kept across the cases, so its lists grow and the last entry belongs to
        // this one.
        ASSERT_EQ(delegate->events.back(), "failed");
        EXPECT_EQ(delegate->errors.back().code, c.code);
        EXPECT_NE(delegate->errors.back().localizedDescription.find(c.mentions), std::string::npos)
            << delegate->errors.back().localizedDescription;
    }
}

// The applications folder is the install prefix: the marker of an installation two levels above the
// executable, or else the prefix the build was configured with.
TEST_F(SysextFixture, ApplicationsFolderIsTheInstallPrefix) {
    // Runs the program and returns what it prints: its own path on one line, its applications
    // folder on the next. If it cannot be run the result is empty and the comparison fails.
    auto probe = [](const std::string& executable) {
        std::string output;
        if (FILE* pipe = ::popen(executable.c_str(), "r")) {
            char buffer[4096];
            while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
            ::pclose(pipe);
        }
        return output;
    };
    EXPECT_EQ(probe(LAYOUT_PROBE), std::string(LAYOUT_PROBE) + "\n" + CONFIGURED_PREFIX + "/\n")
        << "run from the build tree";

    fs::create_directories(prefix / "share" / "quillory");
    // The marker file that makes `prefix` count as an installation. From prefix/bin/<program>, two
    // levels up is `prefix`, so the folder printed is the prefix with a slash after it and not the
    // configured one.
    std::ofstream(prefix / "share" / "quillory" / "installed") << "Quillory\n";
    const auto installed = (prefix / "bin" / "Quillory_for_Mac").string();
    fs::copy_file(LAYOUT_PROBE, installed);
    EXPECT_EQ(probe(installed), installed + "\n" + prefix.string() + "/\n");
}

TEST_F(SysextFixture, GoneDelegateHearsNothing) {
    UserServiceExtensionManager manager(layout);
    std::weak_ptr<Delegate> weak = delegate;
    manager.submitActivationRequest(kIdentifier, main, delegate);
    // Drops the test's only strong reference while the request is still under way. If the manager
    // or a queued task held on to the delegate, the weak pointer would not have expired after the
    // half second of pumping.
    delegate.reset();
    main->runUntil([] { return false; }, 500ms);
    EXPECT_TRUE(weak.expired());
    // The request may have started the extension although nobody was left to hear of it.
    if (auto pid = recordedPid()) started.push_back(*pid);
    delegate = std::make_shared<Delegate>();
}

}  // namespace

// The systemd path, against a stand-in for `systemctl --user` (no user manager runs where the tests
// do): it keeps enabled and active units as files and finds a unit the way systemd's search path
// does, the user's own units first, then the folders in FAKE_UNIT_PATH.
struct SystemdFixture : SysextFixture {
    void SetUp() override {
        SysextFixture::SetUp();
        layout.mode = UserServiceExtensionManager::ServiceMode::systemd;
        layout.unitFolder = "lib/systemd/user";
        shipped = prefix / "lib/systemd/user" / unitName;
        // XDG_CONFIG_HOME has to be set before the tests run, as its value is used unchecked. The
        // folder lies outside `root`, so TearDown does not clear it, and the unit an earlier test
        // or case left there is removed next.
        userUnit = fs::path(std::getenv("XDG_CONFIG_HOME")) / "systemd/user" / unitName;
        fs::remove(userUnit);
        const fs::path bin = root / "fake-bin";
        fs::create_directories(bin);
        // Every call is logged before it is handled, so calls() shows order and number. Units are
        // picked by position, the third word for is-enabled and is-active and the fourth for the
        // path query, so the script depends on how the manager orders its arguments. With no unit
        // found the path query prints an empty line; with no "mainpid" file the main pid is 0. No
        // process is started by any of this.
        std::ofstream(bin / "systemctl") << R"(#!/bin/sh
state="$FAKE_SYSTEMD"; mkdir -p "$state"
[ "$1" = --user ] && shift
echo "$*" >> "$state/calls"
case "$1" in
  show-environment|daemon-reload) exit 0 ;;
  enable) touch "$state/enabled-$2" ;;
  restart) touch "$state/active-$2" ;;
  is-enabled) test -e "$state/enabled-$3" ;;
  is-active) test -e "$state/active-$3" ;;
  show) [ "$2" = --property=MainPID ] && { cat "$state/mainpid" 2>/dev/null || echo 0; exit 0; }
        for d in "$XDG_CONFIG_HOME/systemd/user" $(echo "$FAKE_UNIT_PATH" | tr : ' '); do
          [ -e "$d/$4" ] && { echo "$d/$4"; exit 0; }; done; echo ;;
  *) exit 1 ;;
esac
)";
        fs::permissions(bin / "systemctl", fs::perms::owner_all);
        ::setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
        ::setenv("FAKE_SYSTEMD", (root / "systemd").c_str(), 1);
        ::setenv("FAKE_UNIT_PATH", shipped.parent_path().c_str(), 1);
    }

    // Installs a unit under the prefix as a package would. The version line is what an installed
    // unit is compared by, and ExecStart names this installation's executable.
    void ship(const std::string& version) {
        fs::create_directories(shipped.parent_path());
        std::ofstream(shipped) << "[Unit]\nX-QuilloryVersion=" << version << "\n[Service]\nExecStart=" << executable
                               << "\nPrivateNetwork=yes\n";
    }

    // The whole log of systemctl calls so far, one per line without the leading --user; empty if
    // there were none.
    std::string calls() const {
        std::ifstream in(root / "systemd" / "calls");
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    const std::string unitName = std::string(kIdentifier) + ".service";
    fs::path shipped, userUnit;
};

TEST_F(SystemdFixture, ShippedUnitIsEnabledAndStartedWithoutWritingOne) {
    ship("1.0.0");
    activate();
    ASSERT_EQ(delegate->events, std::vector<std::string>{"finished"});
    EXPECT_FALSE(fs::exists(userUnit)) << "the package's unit, not one written at run time";
    // Searched as one string, so the restart has to follow the enable directly, with no other call
    // between them.
    EXPECT_NE(calls().find("enable " + unitName + "\nrestart " + unitName + "\n"), std::string::npos) << calls();

    activate();  // enabled and running, same version: left as it is
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"finished", "finished"}));
    EXPECT_TRUE(delegate->questions.empty());
    const auto all = calls();
    // First and last occurrence are the same, so the second activation added no restart to the one
    // found above.
    EXPECT_EQ(all.find("restart"), all.rfind("restart")) << all;
}

TEST_F(SystemdFixture, UnitOfAnotherInstallationMakesWayForTheShippedOne) {
    ship("1.0.0");
    fs::create_directories(userUnit.parent_path());
    // The user's own folder is searched before the shipped one, so this older unit hides the
    // package's. It has to be deleted, not just outvoted, for the shipped unit to be found.
    std::ofstream(userUnit)
        << "[Unit]\nX-QuilloryVersion=0.9.0\n[Service]\nExecStart=/opt/old/com_norvash_pellux_mac_camera\n";
    activate();
    ASSERT_EQ(delegate->questions.size(), 1u);
    EXPECT_EQ(delegate->questions[0].first.bundleVersion, "0.9.0");
    EXPECT_EQ(delegate->questions[0].first.url, "/opt/old/com_norvash_pellux_mac_camera");
    EXPECT_EQ(delegate->questions[0].second.url, executable);
    EXPECT_EQ(delegate->events, std::vector<std::string>{"finished"});
    EXPECT_FALSE(fs::exists(userUnit));
}

TEST_F(SystemdFixture, InstallationSystemdDoesNotReadGetsAUnitWritten) {
    const struct {
        const char* name;
        bool shipped;
    } cases[] = {{"ships a unit outside systemd's search path", true}, {"ships no unit", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // Both cases end the same way: a unit systemd cannot find counts as little as one that is
        // absent, and one is written to the user's folder. The search path is changed after SetUp
        // because SetUp sets it.
        if (c.shipped) ship("1.0.0");
        ::setenv("FAKE_UNIT_PATH", "/nowhere", 1);
        activate();
        ASSERT_EQ(delegate->events.back(), "finished");
        std::ifstream in(userUnit);
        const std::string unit((std::istreambuf_iterator<char>(in)), {});
        // The shipped unit's text, its sandbox included, for this installation, which stays visible.
        std::string expected = unitTemplate();
        // 25 is the length of the placeholder, as 17 is for the version below; each replaces the
        // first occurrence. A placeholder missing from the template would make the replacement
        // throw.
        expected.replace(expected.find("@QUILLORY_EXTENSION_PATH@"), 25,
                         executable + "\nBindReadOnlyPaths=" + prefix.string());
        expected.replace(expected.find("@PROJECT_VERSION@"), 17, "1.0.0");
        EXPECT_EQ(unit, expected);
        EXPECT_NE(unit.find("\nPrivateNetwork=yes\n"), std::string::npos);
        EXPECT_NE(calls().find("restart " + unitName), std::string::npos);
    }
}

// After a package upgrade the unit's file is the new one, but its process runs from the replaced file.
TEST_F(SystemdFixture, StartRestartsAUnitRunningFromAReplacedFile) {
    ship("1.0.0");
    activate();
    // The scripted systemctl starts nothing, so the test runs the executable itself and then
    // reports that pid as the unit's main process through the "mainpid" file.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(executable.c_str(), executable.c_str(), nullptr);
        ::_exit(127);
    }
    started.push_back(pid);
    // Lets the child reach exec, so that /proc names the extension's file by the time the manager
    // looks.
    std::this_thread::sleep_for(100ms);
    std::ofstream(root / "systemd" / "mainpid") << pid << "\n";
    // Counts the restarts of this unit in the log. The activation above accounts for the first
    // one.
    const auto restarts = [&] {
        const auto all = calls();
        std::size_t n = 0;
        for (auto at = all.find("restart " + unitName); at != std::string::npos;
             at = all.find("restart " + unitName, at + 1))
            ++n;
        return n;
    };
    renew();
    EXPECT_EQ(restarts(), 1u) << "running from the file that is there: left alone\n" << calls();
    // The process keeps the old file while the path now leads to a new one. The unit's version has
    // not changed, so the file is the sole reason for the second restart.
    replaceExecutable();
    renew();
    EXPECT_EQ(restarts(), 2u) << calls();
    EXPECT_TRUE(delegate->questions.empty());
    EXPECT_EQ(delegate->events, std::vector<std::string>{"finished"}) << "only the first activation's";
}
