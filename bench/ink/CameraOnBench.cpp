// The application with the camera on: its CPU at 30 webcam frames a second with the ink page
// loaded (the web engine's processes included), and its memory early and late in a long run.
// Real parts throughout: a 1280 × 720 test webcam, the extension started by the activation, the
// tablet stand-in animating ink, a camera viewer process watching the output.
//   bench_ink_camera_on [--warmup S] [--cpu S] [--early S] [--late S] [--still-ink]
// Defaults: 5 s warm-up, CPU over 20 s, memory after 60 s and after 600 s; the ink being drawn all
// the time (the stand-in's demo stroke), or with --still-ink a shape that does not change.
#include "InstalledExtension.h"
#include "LocalPageServer.h"
#include "VirtualCamera.h"

#include "platform/app/linux/QtApp.h"
#include "platform/avcapture/linux/GstCaptureSystem.h"
#include "platform/avcapture/testing/TestCameras.h"
#include "platform/dispatch/linux/QtMainQueue.h"
#include "platform/web/linux/QtWebEngine.h"
#include "tools/tablet/testing/StandIn.h"

#include <QApplication>

#include <algorithm>
#include <cstdio>
#include <map>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using quillory::testing::runEventsFor;
using quillory::testing::runEventsUntil;

namespace {

// cpuSeconds counts from the start of the process or thread, so a caller takes the difference of
// two readings; rssKiB is the level at the moment of reading.
struct ProcessFigures {
    double cpuSeconds = 0;  // user + system
    long rssKiB = 0;
};

// CPU time and resident memory of one process or thread, from its /proc folder.
ProcessFigures figuresAt(const fs::path& folder) {
    ProcessFigures figures;
    std::ifstream stat(folder / "stat");
    // A process may end between being listed and being read. The text is then empty, no
    // parenthesis is found and the figures stay zero.
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The name stands in parentheses and may itself hold spaces or a closing parenthesis, so the
    // last one marks its end.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return figures;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // Counting starts at 3 because the text now begins with the third field, the state. Fields 14
    // and 15 are user and system time in clock ticks: 250 and 50 at 100 ticks a second make 3.0 s.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) figures.cpuSeconds += std::atof(field.c_str()) / double(::sysconf(_SC_CLK_TCK));
    }
    std::ifstream status(folder / "status");
    for (std::string line; std::getline(status, line);) {
        // The number follows the six characters of the label; atol skips the blanks before it and
        // stops at the unit. For a thread's folder this is the memory of the whole process, so
        // threads() uses the CPU time only.
        if (line.rfind("VmRSS:", 0) == 0) figures.rssKiB = std::atol(line.c_str() + 6);
    }
    return figures;
}

// This process and its descendants (the web engine's processes), summed.
ProcessFigures application() {
    // Two passes: the parent of each process is collected first, since a child can only be traced
    // upwards once its ancestors are in the map.
    std::map<pid_t, pid_t> parents;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        // Entries that are not processes, such as "meminfo", give 0 here and are skipped.
        const pid_t pid = std::atoi(entry.path().filename().c_str());
        if (pid <= 0) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        fields >> state >> parent;
        parents[pid] = parent;
    }
    // Climbs from a process through its parents until it meets this one, which counts as its own
    // descendant. The depth limit ends the climb even if entries read at different moments form a
    // loop. The count check keeps the lookup from adding entries to the map while the loop below
    // goes through it.
    auto descends = [&](pid_t pid) {
        for (int depth = 0; pid > 1 && depth < 16; ++depth) {
            if (pid == ::getpid()) return true;
            pid = parents.count(pid) ? parents[pid] : 0;
        }
        return false;
    };
    ProcessFigures total;
    for (const auto& [pid, parent] : parents) {
        if (!descends(pid)) continue;
        // The stand-in and the viewer are other programs: not the application's.
        std::error_code ec;
        // When the link can't be read the name is empty, and the process is still counted.
        const auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string();
        if (exe == "quillory-tablet" || exe == "quillory-camera-viewer") continue;
        const auto figures = figuresAt("/proc/" + std::to_string(pid));
        total.cpuSeconds += figures.cpuSeconds;
        // Pages shared between processes are counted once for each process that has them resident.
        total.rssKiB += figures.rssKiB;
    }
    return total;
}

// CPU seconds of each of this process's threads, by name (threads of one name summed).
std::map<std::string, double> threads() {
    std::map<std::string, double> byName;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        const auto figures = figuresAt(task.path());
        // A thread that ended after the listing adds zero.
        byName[name] += figures.cpuSeconds;
    }
    return byName;
}

// The value is the argument after the name, so the search stops one short of the end: a name given
// last, without a value, yields the fallback. The first match wins.
double option(int argc, char** argv, const char* name, double fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return std::atof(argv[i + 1]);
    }
    return fallback;
}

// Fractions below a millisecond are cut off; 2.5 becomes 2500 ms.
std::chrono::milliseconds seconds(double s) { return std::chrono::milliseconds(long(s * 1000)); }

}  // namespace

int main(int argc, char** argv) {
    const double warmup = option(argc, argv, "--warmup", 5), cpuWindow = option(argc, argv, "--cpu", 20);
    const double early = option(argc, argv, "--early", 60), late = option(argc, argv, "--late", 600);
    platform::web::prepareQtWebEngine();
    QApplication app(argc, argv);

    // mkdtemp writes the final name into this array, so it can't be a string literal.
    char folder[] = "/tmp/quillory-bench.XXXXXX";
    if (!::mkdtemp(folder)) return 1;
    quillory::testing::InstalledExtension installation(fs::path(folder) / "prefix", EXTENSION_EXECUTABLE);
    auto main = std::make_shared<platform::dispatch::QtMainQueue>();
    // The comma runs setTestCameras first, so the capture system is made while the list of test
    // cameras is empty; the webcam is added on the next line.
    auto capture = (platform::avcapture::testing::setTestCameras({}), platform::avcapture::makeGstCaptureSystem());
    platform::avcapture::testing::setTestCameras({{"Test Webcam", "bench-webcam", {{1280, 720}}, false, "solid-color"}});
    bool stillInk = false;
    // This flag takes no value, so option() does not fit.
    for (int i = 1; i < argc; ++i) stillInk = stillInk || std::strcmp(argv[i], "--still-ink") == 0;
    tablet::testing::StandIn tablet(stillInk ? std::vector<std::string>{"--ink-shape", "100,100,400,300,#2050ff"}
                                             : std::vector<std::string>{"--demo-ink"});

    auto camera = installation.makeCamera(main, capture, platform::camio::makeHardware(),
                                          platform::app::makeSettings(fs::path(folder) / "settings.ini"));
    camera->installExtension();
    // Waiting runs the event loop rather than sleeping, because the main queue's work is done on
    // this thread.
    if (!runEventsUntil([&] { return camera->install() == VirtualCamera::Install::installed(); }, 20s)) {
        std::fprintf(stderr, "the extension did not install: %s\n", camera->install().message().c_str());
        return 1;
    }
    runEventsFor(1s);  // the extension starts listening
    camera->turnOn(tablet.address());
    if (!runEventsUntil([&] { return camera->running() && camera->inkConnected(); }, 30s)) {
        std::fprintf(stderr, "the camera did not come on: %s\n", camera->error().value_or("no ink").c_str());
        return 1;
    }

    // A meeting application watching, as its own process.
    const std::string viewerLog = std::string(folder) + "/viewer.log";
    // With the defaults this asks for (5 + 20) * 30 = 750 frames. The trailing & lets the shell
    // return at once, so the status checked below says nothing about how the viewer fares.
    const std::string viewer = std::string(VIEWER_EXECUTABLE) + " --frames " + std::to_string(long((warmup + cpuWindow) * 30)) +
                               " --timeout 5 > " + viewerLog + " 2>&1 &";
    if (std::system(viewer.c_str()) != 0) return 1;

    runEventsFor(seconds(warmup));
    const auto before = application();
    const auto threadsBefore = threads();
    const auto start = std::chrono::steady_clock::now();
    runEventsFor(seconds(cpuWindow));
    // The window is timed, not taken from the option, since the event loop may run over.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto after = application();
    const auto threadsAfter = threads();
    std::printf("camera on, 1280x720 webcam at 30 fps, %s: application CPU %.1f %% of one core over %.0f s "
                "(web engine processes included)\n",
                stillInk ? "still ink" : "ink being drawn", 100.0 * (after.cpuSeconds - before.cpuSeconds) / elapsed, elapsed);
    double inProcess = 0;
    std::vector<std::pair<double, std::string>> busiest;
    for (const auto& [name, cpu] : threadsAfter) {
        // A thread that was not there at the first reading counts from zero.
        const double used = cpu - (threadsBefore.count(name) ? threadsBefore.at(name) : 0.0);
        inProcess += used;
        busiest.emplace_back(used, name);
    }
    // Sorting through reverse iterators puts the largest share first.
    std::sort(busiest.rbegin(), busiest.rend());
    std::printf("  of which this process %.1f %%:", 100.0 * inProcess / elapsed);
    for (std::size_t i = 0; i < busiest.size() && i < 6; ++i)
        std::printf(" %s %.1f %%;", busiest[i].second.c_str(), 100.0 * busiest[i].first / elapsed);
    // What remains of the total: if 5 s were used over 20 s, 2 s of them in this process, this
    // prints 15 %.
    std::printf(" the web engine's other processes %.1f %%\n",
                100.0 * ((after.cpuSeconds - before.cpuSeconds) - inProcess) / elapsed);
    std::ifstream log(viewerLog);
    std::vector<double> fps;
    for (std::string line; std::getline(log, line);) {
        if (line.rfind("fps ", 0) == 0) fps.push_back(std::atof(line.c_str() + 4));
    }
    // The first and last readings are left out of the mean, so at least three are needed for one
    // to remain and the divisor to be above zero.
    if (fps.size() > 2) {
        double sum = 0;
        for (std::size_t i = 1; i + 1 < fps.size(); ++i) sum += fps[i];
        std::printf("camera viewer: %.1f frames a second on the output\n", sum / double(fps.size() - 2));
    }

    // An estimate, not a clock reading: 27 s with the defaults, so 33 s more are run to reach the
    // early mark.
    const double ranSoFar = warmup + cpuWindow + 2;
    if (early > ranSoFar) runEventsFor(seconds(early - ranSoFar));
    const auto atEarly = application();
    // With the defaults, 600 - 60 = 540 s. A late mark already passed gives zero, and the second
    // reading follows at once.
    runEventsFor(seconds(std::max(0.0, late - std::max(early, ranSoFar))));
    const auto atLate = application();
    std::printf("memory (resident, application and web engine): %.1f MiB after %.0f s, %.1f MiB after %.0f s (%+.1f MiB)\n",
                atEarly.rssKiB / 1024.0, std::max(early, ranSoFar), atLate.rssKiB / 1024.0, std::max(late, early),
                (atLate.rssKiB - atEarly.rssKiB) / 1024.0);
    // The memory figures describe a working camera only if both answers are yes.
    std::printf("still on: %s, ink connected: %s\n", camera->running() ? "yes" : "no", camera->inkConnected() ? "yes" : "no");
    camera->turnOff();
    std::error_code ec;
    // With the error code passed, a failed removal doesn't throw and leaves the exit status at 0.
    fs::remove_all(folder, ec);
    return 0;
}
