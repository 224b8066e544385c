/*
 * Activates an application's extension on Linux by running its executable as a background service
 * of the user. A request goes to one serial queue, where it passes the location check, the search
 * for the executable, the choice between a systemd unit and a detached process, the look at what
 * is installed, and the installation, stopping at the first failure. Outcomes are posted to the
 * delegate's queue, and a delegate that is gone hears nothing. installed() has to run before
 * install() on the same service object, because the detached kind learns there which process to
 * stop. The file and process helpers hand failures back as return values for the request to
 * report.
 */
#include "platform/sysext/linux/UserServiceExtensions.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <variant>
#include <unistd.h>

namespace platform::sysext {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Error failure(int code, std::string text) { return Error(ExtensionManager::errorDomain, code, std::move(text)); }

std::string inQuotes(const std::string& text) { return "\u201C" + text + "\u201D"; }

// None means the file could not be opened; an empty file gives an empty string.
std::optional<std::string> readFile(const fs::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

OptionalError writeFile(const fs::path& path, const std::string& text) {
    std::error_code ec;
    // An error here is not looked at, because opening the temporary file then fails and is
    // reported below.
    fs::create_directories(path.parent_path(), ec);
    // The text goes to a neighbour of the target first. The rename replaces the target in one
    // step, so a reader finds the old text or the new one, and a failed write leaves the old file
    // as it was.
    const fs::path temporary = path.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << text;
        // The flush comes before the check because buffered text may meet a full disk only when it
        // is written out.
        if (!out.flush()) return failure(ExtensionManager::unknown, "Could not write " + temporary.string() + ".");
    }
    fs::rename(temporary, path, ec);
    if (ec) return failure(ExtensionManager::unknown, "Could not write " + path.string() + ": " + ec.message() + ".");
    return std::nullopt;
}

// The value of the first "key=value" line, if any.
std::optional<std::string> valueOf(const std::string& text, const std::string& key) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Searching backwards from position 0 matches only at the start of the line: for the key
        // "pid", "pid=812" gives "812" and "oldpid=7" is passed over.
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    return std::nullopt;
}

struct CommandResult {
    int status = -1;  // the exit status; -1 when it could not run or did not exit
    std::string output;
};

// The program `name` on PATH, or none.
std::optional<std::string> onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/local/bin:/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        // An empty PATH entry stands for the current folder, so "/usr/bin::/bin" searches "."
        // second.
        const auto candidate = (fs::path(folder.empty() ? "." : folder) / name).string();
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// Runs argv[0] (found on PATH) with stdout and stderr captured, and waits for it.
CommandResult run(std::vector<std::string> argv) {
    // `argv` must hold at least the program's name, since at() throws on an empty list. The search
    // and the argument array are finished before the fork, because in the child of a threaded
    // process an allocation could wait for a lock that nobody will release.
    auto program = onPath(argv.at(0));
    if (!program) return {};
    argv[0] = *program;
    int pipeFds[2];
    // Close-on-exec keeps both ends out of programs that other threads start meanwhile. The copies
    // dup2 makes on 1 and 2 do not inherit the flag, so the command keeps its output.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
    std::vector<char*> args;
    // These pointers lead into the strings of `argv`, which must stay unchanged until the exec.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], 1);
        ::dup2(pipeFds[1], 2);
        // With an empty stdin the command cannot sit waiting for input from the caller's terminal.
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) ::dup2(null, 0);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    CommandResult result;
    if (pid < 0) {
        ::close(pipeFds[0]);
        return result;
    }
    char buffer[512];
    // The read returns 0 only when no write end is left open, which is why the parent closed its
    // own copy above. Draining the pipe before waiting also matters: a command with much output
    // would block on a full pipe and never exit.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        result.output.append(buffer, std::size_t(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // A command ended by a signal keeps the status -1, and one whose exec failed shows 127.
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    while (!result.output.empty() && (result.output.back() == '\n' || result.output.back() == ' ')) result.output.pop_back();
    return result;
}

// Starts `executable` in a session of its own, as the child of nobody here: it outlives the caller.
std::variant<pid_t, Error> spawnDetached(const std::string& executable) {
    // The pipe tells the caller how the exec went: a successful exec closes the new program's
    // write end without a word, while a failed one leaves it open for the error number.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return failure(ExtensionManager::unknown, "Could not start " + executable + ".");
    char* const argv[] = {const_cast<char*>(executable.c_str()), nullptr};
    const pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        // The second fork lets the middle process exit at once, so the system adopts the
        // grandchild and the caller never has to reap it. Because the middle process leads the new
        // session, the grandchild cannot pick up a controlling terminal by opening one.
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            (void)!::chdir("/");  // so it keeps no folder busy
            ::execv(argv[0], argv);
            // Saved at once, since the calls that follow may change errno.
            const int error = errno;
            // The sign tells an error from a pid: ENOENT, 2 on Linux, travels as -2 and becomes 2
            // again in the parent.
            const pid_t failed = -error;
            (void)!::write(report[1], &failed, sizeof failed);
            ::_exit(127);
        }
        (void)!::write(report[1], &grandchild, sizeof grandchild);
        ::_exit(grandchild > 0 ? 0 : 1);
    }
    ::close(report[1]);
    if (child < 0) {
        ::close(report[0]);
        return failure(ExtensionManager::unknown, "Could not start " + executable + ": " + std::strerror(errno) + ".");
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    // Two reports may come, in either order: the new pid (positive) and, if the exec failed, -errno.
    pid_t pid = 0;
    int execError = 0;
    // A report is a single write far below the pipe's atomic limit, so values never mix. The loop
    // ends when the last write end closes, so by then the exec has either succeeded or failed.
    for (pid_t value; ::read(report[0], &value, sizeof value) == sizeof value;) {
        if (value > 0) pid = value;
        else execError = -value;
    }
    ::close(report[0]);
    // The error is checked before the pid, because after a failed exec the pid belongs to a
    // process that has given up.
    if (execError != 0)
        return failure(ExtensionManager::unknown, "Could not start " + executable + ": " + std::strerror(execError) + ".");
    if (pid <= 0) return failure(ExtensionManager::unknown, "Could not start " + executable + ".");
    return pid;
}

// Whether `pid` is a live process running `executable` (not a zombie, not a reused pid).
bool runs(pid_t pid, const std::string& executable) {
    // Zero and negative pids must not reach kill(), where they address process groups. Signal 0
    // sends nothing and only asks whether the process can be signalled.
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    if (auto stat = readFile("/proc/" + std::to_string(pid) + "/stat")) {
        // The command name stands in parentheses and may itself contain spaces or ")", so the last
        // one is the safe anchor. In "812 (cam) Z 1" it is at index 8 and the state letter at 10.
        const auto close = stat->rfind(')');
        if (close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z') return false;
    }
    std::error_code ec;
    std::string exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
    if (ec) return false;
    const std::string deleted = " (deleted)";  // the file was replaced while it ran
    // "/opt/app/cam (deleted)" is compared as "/opt/app/cam", so a running extension is still
    // recognised after an update has replaced its file.
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
        exe.resize(exe.size() - deleted.size());
    return fs::path(exe).lexically_normal() == fs::path(executable).lexically_normal();
}

void terminate(pid_t pid, const std::string& executable) {
    // Without this check a stale pid that the system has given to another program would get the
    // signal.
    if (!runs(pid, executable)) return;
    ::kill(pid, SIGTERM);
    // Allows up to 60 times 50 ms, 3 seconds, for an orderly end. After SIGKILL the wait is at
    // most 1 second more.
    for (int i = 0; i < 60 && runs(pid, executable); ++i) std::this_thread::sleep_for(50ms);
    if (runs(pid, executable)) ::kill(pid, SIGKILL);
    for (int i = 0; i < 20 && runs(pid, executable); ++i) std::this_thread::sleep_for(50ms);
}

// One installed version of an extension as a per-user service.
struct Installed {
    ExtensionProperties properties;
    // False for a version that is installed but whose process has ended; the request then installs
    // it again.
    bool running = false;
};

class Service {
public:
    virtual ~Service() = default;
    virtual std::optional<Installed> installed() = 0;
    // Installs `replacement` and starts it; an older one is stopped first.
    virtual OptionalError install(const ExtensionProperties& replacement) = 0;
};

// A systemd user unit named after the extension: the one the installation ships where systemd reads
// it from there (a package's /usr/lib/systemd/user), otherwise one written into the user's own units.
class SystemdService : public Service {
public:
    SystemdService(std::string identifier, fs::path shippedUnit)
        : identifier_(std::move(identifier)), shippedUnit_(std::move(shippedUnit)) {
        const char* config = std::getenv("XDG_CONFIG_HOME");
        const char* home = std::getenv("HOME");
        // An empty XDG_CONFIG_HOME counts as unset. With HOME=/home/a the units go to
        // /home/a/.config/systemd/user.
        const fs::path base = config && *config ? fs::path(config) : fs::path(home ? home : "/") / ".config";
        unitPath_ = base / "systemd" / "user" / unitName();
    }

    // This command needs an answer from the user's systemd instance, so it fails both where
    // systemctl is absent and where no such instance runs.
    static bool available() { return systemctl({"show-environment"}).status == 0; }

    std::optional<Installed> installed() override {
        // The user's own unit comes first in systemd's search path; a shipped one counts once enabled.
        auto text = readFile(unitPath_);
        if (!text && shipped() && systemctl({"is-enabled", "--quiet", unitName()}).status == 0)
            text = readFile(shippedUnit_);
        if (!text) return std::nullopt;
        Installed result;
        // A unit without the version line reads as version "", which differs from a non-empty
        // version and so leads to the replacement question.
        result.properties = {identifier_, valueOf(*text, "X-QuilloryVersion").value_or(""),
                             valueOf(*text, "ExecStart").value_or("")};
        result.running = systemctl({"is-active", "--quiet", unitName()}).status == 0;
        return result;
    }

    OptionalError install(const ExtensionProperties& replacement) override {
        if (!useShipped()) {
            // systemd ignores keys that begin with "X-", so the unit can carry the version that
            // installed() reads back.
            const std::string unit = "[Unit]\nDescription=" + identifier_ + "\nX-QuilloryVersion=" +
                                     replacement.bundleVersion + "\n\n[Service]\nExecStart=" + replacement.url +
                                     "\nRestart=on-failure\n\n[Install]\nWantedBy=default.target\n";
            if (auto error = writeFile(unitPath_, unit)) return error;
            // systemd keeps using the unit it has loaded until told to reload, so this must come
            // between writing the file and the steps below.
            if (auto error = step({"daemon-reload"})) return error;
        }
        if (auto error = step({"enable", unitName()})) return error;
        // restart also starts a unit that is stopped, so a first installation and an upgrade take
        // the same path; enable alone would only arrange for later logins.
        return step({"restart", unitName()});
    }

private:
    std::string unitName() const { return identifier_ + ".service"; }

    bool shipped() const {
        std::error_code ec;
        return !shippedUnit_.empty() && fs::is_regular_file(shippedUnit_, ec);
    }

    // Whether systemd loads the shipped unit, once a unit of ours from another installation, which
    // would hide it, is gone. An installation outside systemd's search path gets a unit written.
    bool useShipped() {
        if (!shipped()) return false;
        std::error_code ec;
        // This question has a side effect, so it belongs in install() only: asked from
        // installed(), it would delete the unit whose version is to be read.
        fs::remove(unitPath_, ec);
        systemctl({"daemon-reload"});
        // FragmentPath names the file systemd really loaded. If the user's unit could not be
        // removed, or the shipped one lies outside the search path, the paths differ and a unit
        // gets written. The comparison relies on run() having trimmed the final newline.
        const auto fragment = systemctl({"show", "--property=FragmentPath", "--value", unitName()});
        return fragment.status == 0 && fs::path(fragment.output).lexically_normal() == shippedUnit_.lexically_normal();
    }

    static CommandResult systemctl(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"systemctl", "--user"});
        return run(std::move(arguments));
    }

    OptionalError step(std::vector<std::string> arguments) {
        const auto result = systemctl(arguments);
        if (result.status == 0) return std::nullopt;
        // The output includes what systemctl wrote to stderr, so the message carries its own
        // explanation.
        return failure(ExtensionManager::unknown, "Could not start " + inQuotes(identifier_) + " as a user service (" +
                                                      arguments[0] + "): " + result.output);
    }

    std::string identifier_;
    fs::path shippedUnit_;
    fs::path unitPath_;
};

// A detached process, recorded in a small file: its pid, version and executable.
class DetachedService : public Service {
public:
    DetachedService(std::string identifier, const std::string& stateFolder)
        : identifier_(std::move(identifier)), recordPath_(fs::path(stateFolder) / (identifier_ + ".service")) {}

    std::optional<Installed> installed() override {
        auto text = readFile(recordPath_);
        if (!text) return std::nullopt;
        Installed result;
        result.properties = {identifier_, valueOf(*text, "version").value_or(""), valueOf(*text, "executable").value_or("")};
        // A missing or unreadable pid becomes 0, which runs() rejects.
        pid_ = std::atoi(valueOf(*text, "pid").value_or("0").c_str());
        result.running = runs(pid_, result.properties.url);
        // A non-empty path here tells install() that there is an earlier process to stop.
        running_ = result.properties.url;
        return result;
    }

    OptionalError install(const ExtensionProperties& replacement) override {
        // terminate() checks the process again, so a record whose process has ended costs nothing.
        if (!running_.empty()) terminate(pid_, running_);
        auto started = spawnDetached(replacement.url);
        if (auto* error = std::get_if<Error>(&started)) return *error;
        const pid_t pid = std::get<pid_t>(started);
        // An extension that cannot register its device ends at once; give it a moment to show that.
        std::this_thread::sleep_for(200ms);
        if (!runs(pid, replacement.url))
            return failure(ExtensionManager::unknown, inQuotes(identifier_) + " ended right after it started.");
        // Written last, so only a process that survived the first moment is recorded. If the start
        // fails, the old record stays and names a process that has been stopped, so the next
        // request sees it as not running.
        return writeFile(recordPath_, "pid=" + std::to_string(pid) + "\nversion=" + replacement.bundleVersion +
                                          "\nexecutable=" + replacement.url + "\n");
    }

private:
    std::string identifier_;
    fs::path recordPath_;
    pid_t pid_ = 0;
    std::string running_;
};

// The kernel's link names the real file, so an application started through a symlink still reports
// where it is installed. Empty on failure.
std::string executablePath() {
    std::error_code ec;
    auto path = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : path.string();
}

}  // namespace

UserServiceExtensionManager::Layout UserServiceExtensionManager::installedLayout() {
    Layout layout;
    layout.bundlePath = executablePath();
    // Two levels up from the executable: /opt/app/bin/main gives /opt/app. The marker file there
    // shows an installation that was moved away from the built-in prefix.
    const fs::path prefix = fs::path(layout.bundlePath).parent_path().parent_path();
    std::error_code ec;
    if (!layout.bundlePath.empty() && fs::exists(prefix / QUILLORY_INSTALL_MARKER, ec))
        layout.applicationsFolder = prefix.string();
    else
        layout.applicationsFolder = QUILLORY_INSTALL_PREFIX;
    // The final slash makes the location check end at a folder boundary: "/opt/app/" does not
    // match "/opt/app2/bin/main".
    if (layout.applicationsFolder.empty() || layout.applicationsFolder.back() != '/') layout.applicationsFolder += '/';
    layout.version = QUILLORY_VERSION;
    // Maps an identifier to the file name of its executable; a request for an identifier not
    // listed here ends in extensionNotFound.
    layout.extensions = {{"com.norvash.pellux.mac.camera", "com_norvash_pellux_mac_camera"}};
    layout.extensionFolders = {QUILLORY_INSTALL_LIBEXECDIR "/quillory", QUILLORY_INSTALL_LIBEXECDIR, QUILLORY_INSTALL_BINDIR};
    layout.unitFolder = QUILLORY_INSTALL_USERUNITDIR;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    layout.stateFolder = runtime && *runtime ? std::string(runtime) + "/quillory-extensions"
                                             : "/tmp/quillory-extensions-" + std::to_string(::getuid());
    return layout;
}

// The serial queue keeps two requests from stopping and starting the same service in between each
// other, and spares the caller the wait for commands and sleeps.
UserServiceExtensionManager::UserServiceExtensionManager(Layout layout)
    : layout_(std::move(layout)), queue_(dispatch::makeSerialQueue("quillory.sysext", dispatch::Priority::utility)) {}

void UserServiceExtensionManager::submitActivationRequest(const std::string& identifier,
                                                          std::shared_ptr<dispatch::Queue> delegateQueue,
                                                          std::weak_ptr<RequestDelegate> delegate) {
    // The task copies the layout and does not capture `this`, so it needs nothing from the manager
    // once it is queued.
    queue_->async([layout = layout_, identifier, delegateQueue, delegate] {
        auto fail = [&](Error error) {
            delegateQueue->async([delegate, error] {
                if (auto d = delegate.lock()) d->requestDidFailWithError(error);
            });
        };
        const std::string& folder = layout.applicationsFolder;
        // A plain prefix test; an application path that could not be read is empty and fails it
        // too.
        if (layout.bundlePath.compare(0, folder.size(), folder) != 0) {
            return fail(failure(unsupportedParentBundleLocation,
                                "The application must be installed in " + folder + " to install " + inQuotes(identifier) + "."));
        }
        std::string executable;
        const auto name = layout.extensions.find(identifier);
        if (name != layout.extensions.end()) {
            for (const auto& sub : layout.extensionFolders) {
                // A relative entry is appended to `folder`, while an absolute one replaces it, as
                // path's operator / does. The first executable match wins, so the order of the
                // folders matters.
                const fs::path candidate = fs::path(folder) / sub / name->second;
                if (::access(candidate.c_str(), X_OK) == 0) {
                    executable = candidate.lexically_normal().string();
                    break;
                }
            }
        }
        if (executable.empty()) {
            return fail(failure(extensionNotFound, "The extension " + inQuotes(identifier) +
                                                       " is not part of this installation in " + folder + "."));
        }

        std::unique_ptr<Service> service;
        // The check for systemd runs a command, so it is made only in automatic mode.
        const bool systemd = layout.mode == ServiceMode::systemd ||
                             (layout.mode == ServiceMode::automatic && SystemdService::available());
        if (systemd) {
            fs::path shipped;
            // With no unit folder `shipped` stays empty, and the service writes a unit of its own.
            if (!layout.unitFolder.empty()) shipped = fs::path(folder) / layout.unitFolder / (identifier + ".service");
            service = std::make_unique<SystemdService>(identifier, shipped);
        } else {
            service = std::make_unique<DetachedService>(identifier, layout.stateFolder);
        }

        const ExtensionProperties replacement{identifier, layout.version, executable};
        const auto existing = service->installed();
        // Any difference counts, older or newer: "1.3" over "1.2" asks, and so does "1.2" over
        // "1.3". The same version is left alone while it runs; when it is stopped, or nothing is
        // installed, control falls through to install() without a question.
        if (existing && existing->properties.bundleVersion != replacement.bundleVersion) {
            // This task blocks until the delegate has answered on its own queue, so that queue
            // must not be waiting for this request, or neither would go on.
            const auto action = delegateQueue->syncResult([&] {
                auto d = delegate.lock();
                return d ? d->actionForReplacingExtension(existing->properties, replacement)
                         : RequestDelegate::ReplacementAction::cancel;
            });
            if (action != RequestDelegate::ReplacementAction::replace) {
                return fail(failure(requestCanceled, "Replacing " + inQuotes(identifier) + " version " +
                                                         existing->properties.bundleVersion + " was canceled."));
            }
        } else if (existing && existing->running) {
            delegateQueue->async([delegate] {
                if (auto d = delegate.lock()) d->requestDidFinishWithResult(RequestDelegate::Result::completed);
            });
            return;
        }
        if (auto error = service->install(replacement)) return fail(*error);
        delegateQueue->async([delegate] {
            if (auto d = delegate.lock()) d->requestDidFinishWithResult(RequestDelegate::Result::completed);
        });
    });
}

}  // namespace platform::sysext
