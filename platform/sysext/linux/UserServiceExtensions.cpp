#include "platform/sysext/linux/UserServiceExtensions.h"

#include "platform/sysext/linux/ExtensionUnits.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <variant>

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

// A seccomp program as bwrap --seccomp and systemd's filters take it: whole BPF instructions.
using FilterProgram = std::vector<sock_filter>;

std::variant<FilterProgram, Error> readFilter(const fs::path& path) {
    constexpr std::uintmax_t limit = 64 * 1024;  // a filter of every call is a few KiB
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec || size == 0 || size > limit || size % sizeof(sock_filter) != 0)
        return failure(ExtensionManager::unknown,
                       "The system-call filter " + path.string() + " is missing or damaged.");
    FilterProgram program(size / sizeof(sock_filter));
    std::ifstream in(path, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(program.data()), std::streamsize(size)))
        return failure(ExtensionManager::unknown, "Could not read the system-call filter " + path.string() + ".");
    return program;
}

// In a forked child: closes every descriptor from 3 on but `keep`, so that none of the caller's
// (its sockets, its helpers' pipes, its files) go along into what is executed next.
void closeDescriptorsExcept(int keep) {
    const unsigned k = unsigned(keep);
    bool closed = ::close_range(k + 1, ~0U, 0) == 0;
    if (closed && k > 3) closed = ::close_range(3, k - 1, 0) == 0;
    if (closed) return;
    rlimit limit{};
    const int last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                         ? int(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
                         : 1 << 16;
    for (int fd = 3; fd < last; ++fd) {
        if (fd != keep) ::close(fd);
    }
}

// Starts `executable` in a session of its own, as the child of nobody here: it outlives the caller.
// It runs under `filter`, without new privileges and with a private umask, as its unit would.
std::variant<pid_t, Error> spawnDetached(const std::string& executable, const FilterProgram& filter) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return failure(ExtensionManager::unknown, "Could not start " + executable + ".");
    char* const argv[] = {const_cast<char*>(executable.c_str()), nullptr};
    sock_fprog program{static_cast<unsigned short>(filter.size()), const_cast<sock_filter*>(filter.data())};
    const pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            closeDescriptorsExcept(report[1]);
            (void)!::chdir("/");  // so it keeps no folder busy
            ::umask(0077);
            int error = 0;
            if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0)
                error = errno;
            if (error == 0) {
                ::execv(argv[0], argv);
                error = errno;
            }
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
    for (pid_t value; ::read(report[0], &value, sizeof value) == sizeof value;) {
        if (value > 0) pid = value;
        else execError = -value;
    }
    ::close(report[0]);
    if (execError != 0)
        return failure(ExtensionManager::unknown, "Could not start " + executable + ": " + std::strerror(execError) + ".");
    if (pid <= 0) return failure(ExtensionManager::unknown, "Could not start " + executable + ".");
    return pid;
}

// The file `pid` was started from, as the kernel tells it: ending in " (deleted)" once that file is
// gone or replaced. Empty when there is no such process.
std::string startedFrom(pid_t pid) {
    if (pid <= 0) return {};
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
    return ec ? std::string() : exe;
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
    bool running = false;
    std::string startedFrom;  // of the running process (see startedFrom()); empty when not known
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
    SystemdService(std::string identifier, fs::path shippedUnit, std::string unitTemplate, std::string installation)
        : identifier_(std::move(identifier)),
          shippedUnit_(std::move(shippedUnit)),
          unitTemplate_(std::move(unitTemplate)),
          installation_(std::move(installation)) {
        const char* config = std::getenv("XDG_CONFIG_HOME");
        const char* home = std::getenv("HOME");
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
        result.properties = {identifier_, valueOf(*text, "X-QuilloryVersion").value_or(""),
                             valueOf(*text, "ExecStart").value_or("")};
        result.running = systemctl({"is-active", "--quiet", unitName()}).status == 0;
        if (result.running) {
            const auto pid = systemctl({"show", "--property=MainPID", "--value", unitName()});
            if (pid.status == 0) result.startedFrom = startedFrom(std::atoi(pid.output.c_str()));
        }
        return result;
    }

    OptionalError install(const ExtensionProperties& replacement) override {
        if (!useShipped()) {
            if (unitTemplate_.empty())
                return failure(ExtensionManager::unknown, "There is no user unit for " + inQuotes(identifier_) + ".");
            if (auto error = writeFile(unitPath_, writtenUnit(replacement))) return error;
            if (auto error = step({"daemon-reload"})) return error;
        }
        if (auto error = step({"enable", unitName()})) return error;
        return step({"restart", unitName()});
    }

private:
    std::string unitName() const { return identifier_ + ".service"; }

    // The shipped unit's text for this installation, its sandbox included. The installation may lie
    // where the sandbox hides (a home, /tmp): it stays visible, read-only.
    std::string writtenUnit(const ExtensionProperties& replacement) const {
        std::string unit = unitTemplate_;
        const auto fill = [&unit](const std::string& placeholder, const std::string& value) {
            for (auto at = unit.find(placeholder); at != std::string::npos;
                 at = unit.find(placeholder, at + value.size()))
                unit.replace(at, placeholder.size(), value);
        };
        fill("@QUILLORY_EXTENSION_PATH@", replacement.url);
        fill("@PROJECT_VERSION@", replacement.bundleVersion);
        std::string folder = installation_;
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        const auto start = unit.find("\nExecStart=");
        const auto end = start == std::string::npos ? std::string::npos : unit.find('\n', start + 1);
        if (end != std::string::npos) unit.insert(end + 1, "BindReadOnlyPaths=" + folder + "\n");
        return unit;
    }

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
    std::string unitTemplate_;
    std::string installation_;
    fs::path unitPath_;
};

// A detached process, recorded in a small file: its pid, version and executable.
class DetachedService : public Service {
public:
    DetachedService(std::string identifier, const std::string& stateFolder, std::string filterName)
        : identifier_(std::move(identifier)),
          recordPath_(fs::path(stateFolder) / (identifier_ + ".service")),
          filterName_(std::move(filterName)) {}

    std::optional<Installed> installed() override {
        auto text = readFile(recordPath_);
        if (!text) return std::nullopt;
        Installed result;
        result.properties = {identifier_, valueOf(*text, "version").value_or(""), valueOf(*text, "executable").value_or("")};
        pid_ = std::atoi(valueOf(*text, "pid").value_or("0").c_str());
        result.running = runs(pid_, result.properties.url);
        if (result.running) result.startedFrom = startedFrom(pid_);
        running_ = result.properties.url;
        return result;
    }

    OptionalError install(const ExtensionProperties& replacement) override {
        if (filterName_.empty())
            return failure(ExtensionManager::unknown,
                           "There is no system-call filter for " + inQuotes(identifier_) + ".");
        auto filter = readFilter(fs::path(replacement.url).parent_path() / filterName_);
        if (auto* error = std::get_if<Error>(&filter)) return *error;
        if (!running_.empty()) terminate(pid_, running_);
        auto started = spawnDetached(replacement.url, std::get<FilterProgram>(filter));
        if (auto* error = std::get_if<Error>(&started)) return *error;
        const pid_t pid = std::get<pid_t>(started);
        // An extension that cannot register its device ends at once; give it a moment to show that.
        std::this_thread::sleep_for(200ms);
        if (!runs(pid, replacement.url))
            return failure(ExtensionManager::unknown, inQuotes(identifier_) + " ended right after it started.");
        return writeFile(recordPath_, "pid=" + std::to_string(pid) + "\nversion=" + replacement.bundleVersion +
                                          "\nexecutable=" + replacement.url + "\n");
    }

private:
    std::string identifier_;
    fs::path recordPath_;
    std::string filterName_;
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

// What a request works on: this installation's version of the extension and the service to run it.
struct Target {
    ExtensionProperties replacement;
    std::unique_ptr<Service> service;
};

std::variant<Target, Error> targetOf(const UserServiceExtensionManager::Layout& layout, const std::string& identifier) {
    using Manager = UserServiceExtensionManager;
    const std::string& folder = layout.applicationsFolder;
    if (layout.bundlePath.compare(0, folder.size(), folder) != 0) {
        return failure(Manager::unsupportedParentBundleLocation,
                       "The application must be installed in " + folder + " to install " + inQuotes(identifier) + ".");
    }
    std::string executable;
    const auto name = layout.extensions.find(identifier);
    if (name != layout.extensions.end()) {
        for (const auto& sub : layout.extensionFolders) {
            const fs::path candidate = fs::path(folder) / sub / name->second;
            if (::access(candidate.c_str(), X_OK) == 0) {
                executable = candidate.lexically_normal().string();
                break;
            }
        }
    }
    if (executable.empty()) {
        return failure(Manager::extensionNotFound, "The extension " + inQuotes(identifier) +
                                                       " is not part of this installation in " + folder + ".");
    }
    const auto entry = [&identifier](const std::map<std::string, std::string>& map) {
        const auto found = map.find(identifier);
        return found == map.end() ? std::string() : found->second;
    };
    Target target{{identifier, layout.version, executable}, nullptr};
    const bool systemd = layout.mode == Manager::ServiceMode::systemd ||
                         (layout.mode == Manager::ServiceMode::automatic && SystemdService::available());
    if (systemd) {
        fs::path shipped;
        if (!layout.unitFolder.empty()) shipped = fs::path(folder) / layout.unitFolder / (identifier + ".service");
        target.service = std::make_unique<SystemdService>(identifier, shipped, entry(layout.unitTemplates), folder);
    } else {
        target.service =
            std::make_unique<DetachedService>(identifier, layout.stateFolder, entry(layout.systemCallFilters));
    }
    return target;
}

// Whether a process started from `startedFrom` runs the file that is at `executable` now; a process
// whose file was replaced or removed does not. Not knowing counts as yes.
bool runsCurrentFile(const std::string& startedFrom, const std::string& executable) {
    if (startedFrom.empty()) return true;
    std::error_code ec;
    const auto now = fs::canonical(executable, ec);
    return !ec && fs::path(startedFrom) == now;
}

// Whether the kernel says the file a process was started from is gone (replaced or removed).
bool fileGone(const std::string& startedFrom) {
    const std::string deleted = " (deleted)";
    return startedFrom.size() > deleted.size() &&
           startedFrom.compare(startedFrom.size() - deleted.size(), deleted.size(), deleted) == 0;
}

// Whether version `a` comes before `b`, comparing dotted numbers part by part ("1.0.9" < "1.0.10");
// an unknown version comes before any.
bool olderVersion(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return a.empty() && !b.empty();
    std::istringstream left(a), right(b);
    for (std::string x, y;;) {
        const bool moreLeft = bool(std::getline(left, x, '.')), moreRight = bool(std::getline(right, y, '.'));
        if (!moreLeft || !moreRight) return !moreLeft && moreRight;
        const bool numbers = !x.empty() && !y.empty() && x.find_first_not_of("0123456789") == std::string::npos &&
                             y.find_first_not_of("0123456789") == std::string::npos && x.size() < 10 && y.size() < 10;
        if (numbers ? std::stoul(x) != std::stoul(y) : x != y) return numbers ? std::stoul(x) < std::stoul(y) : x < y;
    }
}

// Asks the delegate, on its queue, whether `existing` makes way for `replacement`.
bool replaceAsked(const std::shared_ptr<dispatch::Queue>& delegateQueue, const std::weak_ptr<RequestDelegate>& delegate,
                  const ExtensionProperties& existing, const ExtensionProperties& replacement) {
    const auto action = delegateQueue->syncResult([&] {
        auto d = delegate.lock();
        return d ? d->actionForReplacingExtension(existing, replacement) : RequestDelegate::ReplacementAction::cancel;
    });
    return action == RequestDelegate::ReplacementAction::replace;
}

void tellFailed(const std::shared_ptr<dispatch::Queue>& delegateQueue, const std::weak_ptr<RequestDelegate>& delegate,
                Error error) {
    delegateQueue->async([delegate, error = std::move(error)] {
        if (auto d = delegate.lock()) d->requestDidFailWithError(error);
    });
}

void tellFinished(const std::shared_ptr<dispatch::Queue>& delegateQueue,
                  const std::weak_ptr<RequestDelegate>& delegate) {
    delegateQueue->async([delegate] {
        if (auto d = delegate.lock()) d->requestDidFinishWithResult(RequestDelegate::Result::completed);
    });
}

}  // namespace

UserServiceExtensionManager::Layout UserServiceExtensionManager::installedLayout() {
    Layout layout;
    layout.bundlePath = executablePath();
    const fs::path prefix = fs::path(layout.bundlePath).parent_path().parent_path();
    std::error_code ec;
    if (!layout.bundlePath.empty() && fs::exists(prefix / QUILLORY_INSTALL_MARKER, ec))
        layout.applicationsFolder = prefix.string();
    else
        layout.applicationsFolder = QUILLORY_INSTALL_PREFIX;
    if (layout.applicationsFolder.empty() || layout.applicationsFolder.back() != '/') layout.applicationsFolder += '/';
    layout.version = QUILLORY_VERSION;
    layout.extensions = {{"com.norvash.pellux.mac.camera", "com_norvash_pellux_mac_camera"}};
    layout.extensionFolders = {QUILLORY_INSTALL_LIBEXECDIR "/quillory", QUILLORY_INSTALL_LIBEXECDIR, QUILLORY_INSTALL_BINDIR};
    layout.unitFolder = QUILLORY_INSTALL_USERUNITDIR;
    layout.unitTemplates = {{"com.norvash.pellux.mac.camera", units::camera}};
    layout.systemCallFilters = {{"com.norvash.pellux.mac.camera", "com.norvash.pellux.mac.camera.seccomp"}};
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
    queue_->async([layout = layout_, identifier, delegateQueue, delegate] {
        auto target = targetOf(layout, identifier);
        if (auto* error = std::get_if<Error>(&target)) return tellFailed(delegateQueue, delegate, *error);
        auto& [replacement, service] = std::get<Target>(target);
        const auto existing = service->installed();
        if (existing && existing->properties.bundleVersion != replacement.bundleVersion) {
            if (!replaceAsked(delegateQueue, delegate, existing->properties, replacement)) {
                return tellFailed(delegateQueue, delegate,
                                  failure(requestCanceled, "Replacing " + inQuotes(identifier) + " version " +
                                                               existing->properties.bundleVersion + " was canceled."));
            }
        } else if (existing && existing->running && runsCurrentFile(existing->startedFrom, replacement.url)) {
            return tellFinished(delegateQueue, delegate);
        }
        if (auto error = service->install(replacement)) return tellFailed(delegateQueue, delegate, *error);
        tellFinished(delegateQueue, delegate);
    });
}

void UserServiceExtensionManager::renewRunningExtension(const std::string& identifier,
                                                        std::shared_ptr<dispatch::Queue> delegateQueue,
                                                        std::weak_ptr<RequestDelegate> delegate) {
    queue_->async([layout = layout_, identifier, delegateQueue, delegate] {
        auto target = targetOf(layout, identifier);
        if (std::holds_alternative<Error>(target)) return;  // not installed: nothing of ours to renew
        auto& [replacement, service] = std::get<Target>(target);
        const auto existing = service->installed();
        if (!existing || !existing->running) return;
        // Another installation's camera of this version or a later one is left to it.
        const bool older = olderVersion(existing->properties.bundleVersion, replacement.bundleVersion);
        if (!older && !fileGone(existing->startedFrom)) return;
        if (older && !replaceAsked(delegateQueue, delegate, existing->properties, replacement)) return;
        if (auto error = service->install(replacement)) tellFailed(delegateQueue, delegate, *error);
    });
}

}  // namespace platform::sysext
