// The extension as its own process, fed and watched over the real transport.
#include "CameraClient.h"

#include "platform/base/ChildProcess.h"
#include "platform/camio/linux/Signing.h"
#include "platform/camio/linux/Wire.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
namespace media = platform::media;
namespace wire = platform::camio::wire;

namespace {

using platform::ChildProcess;
using Ending = ChildProcess::Ending;

// Descriptors of one memory share its inode even when they live in different processes, so equal
// inodes mean a frame was handed on, not copied. The struct starts zeroed, so a failed fstat gives
// 0, which the tests take as "no memory".
ino_t inodeOf(const media::SampleBuffer& sample) {
    struct stat st {};
    fstat(sample.imageBuffer()->fd(), &st);
    return st.st_ino;
}

// Counts the entries of the process's fd folder in /proc. The process must still exist: for one
// that is gone the directory iterator throws, which ends the test.
std::size_t openDescriptors(pid_t pid) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
    return n;
}

// XDG_RUNTIME_DIR has to be set before this runs, since the string is built straight from getenv's
// result.
std::string socketPath() {
    return std::string(getenv("XDG_RUNTIME_DIR")) + "/camio/com.norvash.pellux.mac.camera.sock";
}

// A device side written by hand, for what the real one never sends. Reads time out after 2 s.
platform::UniqueFd rawConnect(const std::string& path = socketPath()) {
    platform::UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    timeval limit{2, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// Sends the hello; true when the description came back.
bool greet(int fd) {
    // A send result of 1 means the packet went out. The answer's content isn't checked: a packet
    // of one byte or more counts. A close (0) and the two-second timeout of rawConnect (-1) both
    // give false.
    if (wire::send(fd, wire::Writer(wire::Type::hello).put(wire::magic).put(wire::version).take()) != 1) return false;
    char buffer[wire::maxPacket];
    return recv(fd, buffer, sizeof buffer, 0) > 0;
}

// True when the other side closed the connection (what comes before is read and dropped);
// false when it stayed open for `quiet` with nothing arriving (none: as things stand now).
bool readUntilClosed(int fd, std::chrono::seconds quiet = 2s) {
    // A zero SO_RCVTIMEO means "wait forever", not "don't wait", so a quiet time of 0 s needs
    // MSG_DONTWAIT in the recv below. The new limit stays on the socket after the call.
    timeval limit{static_cast<time_t>(quiet.count()), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[wire::maxPacket + 16];
    // The bound keeps a peer that goes on sending from holding the test: after 1000 packets the
    // connection counts as open.
    for (int i = 0; i < 1000; ++i) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, quiet.count() ? 0 : MSG_DONTWAIT);
        if (n == 0) return true;
        // Linux reports ECONNRESET instead of 0 when the other side closed with packets of ours
        // still unread, so that is a close too. EAGAIN, from the timeout or from MSG_DONTWAIT,
        // means still open.
        if (n < 0) return errno == ECONNRESET;
    }
    return false;
}

// A socket bound at `path`, listening if asked; nothing ever accepts on it. Invalid on failure.
platform::UniqueFd socketAt(const std::string& path, bool listening) {
    platform::UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    if (listening && listen(fd.get(), 4) != 0) return {};
    return fd;
}

// Each test gets its own extension process and its own device side, so a test may end the
// extension, limit its descriptors or fill its connections without touching the next one.
class TransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        extension = std::make_unique<ChildProcess>(std::vector<std::string>{EXTENSION_PATH},
                                                   ChildProcess::Options{.ending = Ending::kill});
        // The new process needs time to open its socket, hence a wait and not a single lookup. A
        // failed ASSERT in SetUp makes gtest skip the test body, so the tests may use
        // camera.streams[0] and [1] unchecked.
        auto found = camera_client::waitForCamera(*hardware, 5s);
        ASSERT_TRUE(found) << "the extension published no camera";
        camera = *found;
        ASSERT_EQ(camera.streams.size(), 2u);
    }

    std::string nameOf(platform::camio::ObjectID object) {
        platform::camio::StringRef name = nullptr;
        std::uint32_t used = 0;
        // The property's value is a StringRef, so the size passed is that of the reference and not
        // of the text. A non-zero status gives an empty name, which fails the comparisons in the
        // caller.
        if (hardware->getPropertyData(object, {platform::camio::kObjectPropertyName}, 0, nullptr, sizeof name, used, &name))
            return {};
        return *name;
    }

    // The inode of the placeholder: the one memory the output shows with nothing fed.
    ino_t placeholderInode(camera_client::Watcher& watcher) {
        // Takes the next frame for the placeholder, so this must run before a feeder starts. With
        // no frame in two seconds it gives 0.
        auto sample = watcher.next(2s);
        return sample ? inodeOf(*sample) : 0;
    }

    // Members are destroyed in reverse order: the device side goes first and the extension last,
    // unless a test has reset it earlier.
    std::unique_ptr<ChildProcess> extension;
    std::shared_ptr<platform::camio::Hardware> hardware = platform::camio::makeHardware();
    camera_client::Camera camera;
};

std::string refused(platform::camio::Status status) { return "refused " + std::to_string(status); }

// Whether a frame is the hostile programs' full magenta.
bool magenta(const media::SampleBuffer& sample) {
    auto& image = *sample.imageBuffer();
    if (!image.lockBaseAddress(media::PixelBuffer::LockFlags::readOnly)) return false;
    const std::uint8_t* p = image.baseAddress() + 360 * image.bytesPerRow() + 640 * 4;
    const bool is = p[0] == 0xFF && p[1] == 0x00 && p[2] == 0xFF;
    image.unlockBaseAddress(media::PixelBuffer::LockFlags::readOnly);
    return is;
}

// The feeder run under a tracer (this process), until it ends; the first line it printed.
std::optional<std::string> firstLineTraced(const std::string& program) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    for (bool ended = false; !ended && std::chrono::steady_clock::now() < deadline;) {
        int status = 0;
        // Stopped at its exec or by a signal: on it goes, with the signal.
        if (waitpid(child, &status, WNOHANG) == child) {
            if (WIFSTOPPED(status)) {
                const int signal = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
                ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
            } else {
                ended = true;
            }
        }
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 10) > 0) {
            char chunk[256];
            const ssize_t n = read(out[0], chunk, sizeof chunk);
            if (n > 0) text.append(chunk, static_cast<std::size_t>(n));
        }
    }
    close(out[0]);
    if (kill(child, SIGKILL) == 0) waitpid(child, nullptr, 0);
    const auto end = text.find('\n');
    if (end == std::string::npos) return std::nullopt;
    return text.substr(0, end);
}

// Reads the feeder's lines until it has named `count` different memories. Other lines, such as
// "done", are read and dropped, so they can't be read again afterwards. When the output ends early
// the set is smaller than asked, and the callers check its size.
std::set<ino_t> feederInodes(ChildProcess& feeder, std::size_t count) {
    std::set<ino_t> inodes;
    while (inodes.size() < count) {
        auto l = feeder.readLine();
        if (!l) break;
        unsigned long inode = 0;
        if (std::sscanf(l->c_str(), "inode %lu", &inode) == 1) inodes.insert(inode);
    }
    return inodes;
}

}  // namespace

// A plain TEST without the fixture, so no extension is started for it. The short timeout keeps the
// viewer from waiting long for a camera.
TEST(CameraViewer, SaysSoWhenThereIsNoCamera) {
    ChildProcess viewer({VIEWER_PATH, "--frames", "1", "--timeout", "0.3"}, {.ending = Ending::kill});
    EXPECT_EQ(viewer.wait(), 1);
}

TEST_F(TransportTest, TheDeviceSideSeesTheCameraAndItsStreamsInOrder) {
    using namespace platform::camio;
    EXPECT_EQ(nameOf(camera.device), "Quillory Camera");
    EXPECT_EQ(nameOf(camera.streams[0]), "Quillory Camera");
    EXPECT_EQ(nameOf(camera.streams[1]), "Quillory Camera Input");
    // The 9s are neither of the expected directions, so a call that reports success without
    // writing a value fails the checks below.
    std::uint32_t direction[2]{9, 9}, used = 0;
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(hardware->getPropertyData(camera.streams[i], {kStreamPropertyDirection}, 0, nullptr, 4, used, &direction[i]), 0);
    EXPECT_EQ(direction[0], 0u) << "output first";
    EXPECT_EQ(direction[1], 1u) << "sink second";

    std::shared_ptr<media::SimpleQueue> sink;
    // The queue can be had without the right to start the stream: this call succeeds, and the
    // refusal comes at startStream.
    ASSERT_EQ(hardware->copyBufferQueue(camera.streams[1], nullptr, sink), 0);
    EXPECT_EQ(sink->capacity(), 1) << "the capacity the extension declares";
    EXPECT_EQ(hardware->startStream(camera.device, camera.streams[1]), kHardwareIllegalOperationError)
        << "this test program is not the application";
    // A stream's ID in the place of the device, then an ID no stream has: the two mistakes have
    // different error codes.
    EXPECT_EQ(hardware->startStream(camera.streams[0], camera.streams[0]), kHardwareBadDeviceError);
    EXPECT_EQ(hardware->startStream(camera.device, 12345), kHardwareBadStreamError);
    std::uint32_t size = 0;
    // Selector, scope and element must all fit. The same selector with a foreign scope, or with
    // element 2, is an unknown property and doesn't fall back to the stream list.
    EXPECT_EQ(hardware->getPropertyDataSize(camera.device, {kDevicePropertyStreams, fourCharCode("outp"), 0}, 0, nullptr, size),
              kHardwareUnknownPropertyError);
    EXPECT_EQ(hardware->getPropertyDataSize(camera.device, {kDevicePropertyStreams, kObjectPropertyScopeGlobal, 2}, 0,
                                            nullptr, size),
              kHardwareUnknownPropertyError);

    // The extension stops: its camera leaves the list.
    extension.reset();
    EXPECT_FALSE(camera_client::findCamera(*hardware));
}

TEST_F(TransportTest, ThePlaceholderFlowsAtThirtyFramesASecondAndTheViewerSavesIt) {
    {
        camera_client::Watcher watcher(hardware, camera);
        ASSERT_EQ(watcher.start(), 0);
        const ino_t placeholder = placeholderInode(watcher);
        ASSERT_NE(placeholder, 0u);
        // The second is timed from after the first frame, so the start of the stream doesn't
        // count. At 30 frames a second about 30 are due; 27 to 33 leaves room for the window's
        // edges and a late timer.
        const auto start = std::chrono::steady_clock::now();
        int frames = 0;
        while (std::chrono::steady_clock::now() - start < 1s) {
            auto sample = watcher.next(1s);
            ASSERT_TRUE(sample);
            EXPECT_EQ(inodeOf(*sample), placeholder) << "the same picture, sent again and again";
            EXPECT_EQ(sample->imageBuffer()->width(), 1280);
            EXPECT_EQ(sample->duration(), media::Time::make(1, 30));
            ++frames;
        }
        EXPECT_GE(frames, 27);
        EXPECT_LE(frames, 33);
    }

    const std::string png = std::string(getenv("QUILLORY_SANDBOX")) + "/placeholder.png";
    ChildProcess viewer({VIEWER_PATH, "--frames", "5", "--save", png}, {.ending = Ending::kill});
    // Reading to the end of the output comes before wait(), so the viewer can't get stuck on a
    // full pipe while this side waits for its exit.
    int lines = 0;
    while (auto l = viewer.readLine()) lines += l->rfind("frame ", 0) == 0;
    EXPECT_EQ(viewer.wait(), 0);
    EXPECT_EQ(lines, 5);
    std::ifstream file(png, std::ios::binary);
    char signature[8]{};
    file.read(signature, 8);
    // Byte 0 of a PNG file isn't a letter; the name stands in bytes 1 to 3. The buffer starts
    // zeroed, so a missing or empty file fails here as well.
    EXPECT_EQ(std::string(signature + 1, 3), "PNG");
}

TEST_F(TransportTest, TheApplicationsFramesAreRelayedWholeInItsOwnMemoryAndThePlaceholderReturns) {
    camera_client::Watcher watcher(hardware, camera);
    ASSERT_EQ(watcher.start(), 0);
    const ino_t placeholder = placeholderInode(watcher);
    // Taken with the watcher already running and no feeder yet, so the later count differs from
    // this one by what the feeder left behind.
    const std::size_t baseline = openDescriptors(extension->pid());

    ChildProcess feeder({FEEDER_PATH}, {.ending = Ending::kill});
    ASSERT_EQ(feeder.readLine(), "started");
    auto inodes = feederInodes(feeder, 1);
    ASSERT_EQ(inodes.size(), 1u);
    std::set<ino_t> relayed;

    // The feeder's frames arrive in the feeder's own memory (same inode: never copied), whole.
    int fed = 0;
    // Placeholders may come before the first fed frame but not after it. Ninety tries are about
    // three seconds at 30 frames a second, of which twenty must be fed frames.
    for (int i = 0; i < 90 && fed < 20; ++i) {
        auto sample = watcher.next(1s);
        ASSERT_TRUE(sample);
        const ino_t inode = inodeOf(*sample);
        if (inode == placeholder) {
            EXPECT_EQ(fed, 0) << "no placeholder between fed frames";
            continue;
        }
        ++fed;
        relayed.insert(inode);
        auto& image = *sample->imageBuffer();
        ASSERT_TRUE(image.lockBaseAddress(media::PixelBuffer::LockFlags::readOnly));
        // First, middle and last row, each at the first, last and middle column: 0x40, 0x80 and
        // 0xC0 are the blue, green and red bytes the feeder fills in. A frame cut short, or read
        // with the wrong row length, would miss some of them.
        for (int row : {0, 359, 719}) {
            const std::uint8_t* p = image.baseAddress() + row * image.bytesPerRow();
            EXPECT_EQ(p[0], 0x40);
            EXPECT_EQ(p[1279 * 4 + 1], 0x80);
            EXPECT_EQ(p[640 * 4 + 2], 0xC0);
        }
        image.unlockBaseAddress(media::PixelBuffer::LockFlags::readOnly);
        // Without the shrink seal the feeder could cut the memory while a watcher has it mapped,
        // and reading past the new end would raise SIGBUS in the watcher.
        EXPECT_NE(fcntl(image.fd(), F_GET_SEALS) & F_SEAL_SHRINK, 0);
        EXPECT_EQ(fcntl(image.fd(), F_GETFL) & O_ACCMODE, O_RDONLY) << "watchers get read-only memory";
    }
    EXPECT_EQ(fed, 20);
    // The feeder may print its buffers late on a loaded machine: read until it named every relayed one.
    auto named = [&] { return std::all_of(relayed.begin(), relayed.end(), [&](ino_t i) { return inodes.count(i) > 0; }); };
    while (!named()) {
        auto l = feeder.readLine(5s);
        if (!l) break;
        unsigned long inode = 0;
        if (std::sscanf(l->c_str(), "inode %lu", &inode) == 1) inodes.insert(inode);
    }
    for (ino_t inode : relayed) EXPECT_TRUE(inodes.count(inode)) << "a relayed frame in memory the feeder never had";

    // The feeder dies mid-stream: the placeholder is back within half a second and a tick.
    feeder.kill();
    // The frames' presentation times are compared with this host clock reading, so the time a
    // frame waits for this test to read it doesn't count. The limit is 0.5 + 0.033 + 0.25, about
    // 0.78 s.
    const double killedAt = media::systemHostClock()->time().seconds();
    std::optional<double> backAt;
    // Frames fed before the kill may still be on their way; the loop passes over them until the
    // first placeholder.
    for (int i = 0; i < 60 && !backAt; ++i) {
        auto sample = watcher.next(1s);
        ASSERT_TRUE(sample);
        if (inodeOf(*sample) == placeholder) backAt = sample->presentationTimeStamp().seconds();
    }
    ASSERT_TRUE(backAt);
    // Half a second and a tick, and what a loaded machine adds to a timer.
    EXPECT_LT(*backAt - killedAt, 0.5 + 1.0 / 30 + 0.25);

    // Nothing of the feeder is left behind in the extension.
    std::size_t now = openDescriptors(extension->pid());
    // The extension notices the death on its own time, so its descriptors are polled for up to 50
    // times 20 ms, one second.
    for (int i = 0; i < 50 && now > baseline; ++i) {
        std::this_thread::sleep_for(20ms);
        now = openDescriptors(extension->pid());
    }
    EXPECT_LE(now, baseline);

    // A new feeder is served after the one that died.
    ChildProcess again({FEEDER_PATH}, {.ending = Ending::kill});
    EXPECT_EQ(again.readLine(), "started");
}

TEST_F(TransportTest, AFeederThatIsNotTheApplicationIsRefused) {
    const std::string copy = std::string(getenv("QUILLORY_SANDBOX")) + "/impostor";
    std::filesystem::copy_file(FEEDER_PATH, copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    struct Case {
        const char* what;
        std::string program;
        std::map<std::string, std::string> environment;
    };
    const Case cases[] = {
        {"a copy of the application elsewhere", copy, {}},
        {"the application with a preloaded library", FEEDER_PATH, {{"LD_PRELOAD", "libm.so.6"}}},
    };
    for (const auto& c : cases) {
        ChildProcess impostor({c.program}, {.environment = c.environment, .ending = Ending::kill});
        const auto answer = impostor.readLine();
        ASSERT_TRUE(answer) << c.what;
        EXPECT_EQ(answer->rfind("refused", 0), 0u) << c.what << ": " << *answer;
        EXPECT_EQ(impostor.wait(), 3) << c.what;
    }
    {
        ChildProcess preloaded({FEEDER_PATH}, {.environment = {{"LD_PRELOAD", "libm.so.6"}}, .ending = Ending::kill});
        EXPECT_EQ(preloaded.readLine(), refused(platform::camio::kHardwareRefusedLoaderError)) << "and says why";
    }

    camera_client::Watcher watcher(hardware, camera);
    ASSERT_EQ(watcher.start(), 0);
    const ino_t placeholder = placeholderInode(watcher);
    for (int i = 0; i < 10; ++i) {
        auto sample = watcher.next(1s);
        ASSERT_TRUE(sample);
        EXPECT_EQ(inodeOf(*sample), placeholder);
    }
}

TEST_F(TransportTest, OnlyTheProcessThatIsTheApplicationFeedsWhoeverElseHoldsItsConnection) {
    camera_client::Watcher watcher(hardware, camera);
    ASSERT_EQ(watcher.start(), 0);
    ASSERT_TRUE(watcher.next(2s));
    // Each time the connector (the application, by the time the extension looks) keeps still.
    struct Case {
        const char* what;
        const char* mode;
        std::string answer;
    };
    const Case cases[] = {
        {"a child forked after the connect", "fork", "closed"},
        {"what the connector sent before its exec", "queued", refused(platform::camio::kHardwareIllegalOperationError)},
        {"a process given the application's pid once it ended", "reused", "closed"},
        {"a child that became another user", "nobody", "closed"},
    };
    for (const auto& c : cases) {
        ChildProcess hostile({HOSTILE_PATH, c.mode, FEEDER_PATH, std::to_string(extension->pid())},
                             {.ending = Ending::kill});
        const auto answer = hostile.readLine(15s);
        ASSERT_TRUE(answer) << c.what;
        if (answer->starts_with("skipped")) {
            std::printf("%s: %s\n", c.what, answer->c_str());
            continue;
        }
        EXPECT_EQ(*answer, c.answer) << c.what;
        for (int i = 0; i < 15; ++i) {
            auto sample = watcher.next(2s);
            ASSERT_TRUE(sample) << c.what << ": the camera stopped";
            EXPECT_FALSE(magenta(*sample)) << c.what << ": its frames reached the camera";
        }
        EXPECT_TRUE(hostile.wait(10s)) << c.what;
    }

    // The application itself still feeds, and the camera shows its frames.
    ChildProcess feeder({FEEDER_PATH}, {.ending = Ending::kill});
    ASSERT_EQ(feeder.readLine(), "started");
    ASSERT_EQ(feederInodes(feeder, 1).size(), 1u);
}

// An application others may change, or one being traced, is refused, and hears why; one that a
// group of this user alone may change (umask 002 with user-private groups) is the application.
TEST_F(TransportTest, ARefusedApplicationHearsWhyAndItsOwnPrivateGroupIsNoReason) {
    namespace fs = std::filesystem;
    const fs::path sandbox = getenv("QUILLORY_SANDBOX");
    auto copyIn = [&](const std::string& name, fs::perms folder, std::optional<gid_t> group) {
        const fs::path at = sandbox / name;
        fs::create_directories(at);
        fs::copy_file(FEEDER_PATH, at / "feeder", fs::copy_options::overwrite_existing);
        if (group) {
            EXPECT_EQ(chown(at.c_str(), static_cast<uid_t>(-1), *group), 0);
            EXPECT_EQ(chown((at / "feeder").c_str(), static_cast<uid_t>(-1), *group), 0);
        }
        fs::permissions(at, folder);
        fs::permissions(at / "feeder", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
        return (at / "feeder").string();
    };
    const auto own = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                     fs::perms::others_exec;
    const auto privateGroup = platform::camio::linux::privateGroupOf(geteuid());
    const std::string shared = copyIn("shared", fs::perms::all, std::nullopt);
    const std::string grouped = copyIn("grouped", own | fs::perms::group_write, privateGroup);

    // An extension of its own that trusts those copies.
    const fs::path install = sandbox / "extension";
    fs::create_directories(install);
    fs::permissions(install, own);
    fs::copy_file(EXTENSION_PATH, install / "extension");
    std::ofstream(install / "trusted-clients") << shared << " com.norvash.pellux.mac\n"
                                               << grouped << " com.norvash.pellux.mac\n"
                                               << FEEDER_PATH << " com.norvash.pellux.mac\n";
    fs::permissions(install / "trusted-clients",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    extension.reset();
    for (int i = 0; i < 200 && camera_client::findCamera(*hardware); ++i) std::this_thread::sleep_for(10ms);
    extension = std::make_unique<ChildProcess>(std::vector<std::string>{(install / "extension").string()},
                                               ChildProcess::Options{.ending = Ending::kill});
    ASSERT_TRUE(camera_client::waitForCamera(*hardware, 5s));

    {
        ChildProcess feeder({shared}, {.ending = Ending::kill});
        EXPECT_EQ(feeder.readLine(), refused(platform::camio::kHardwareRefusedWritableError))
            << "a world-writable folder";
    }
    EXPECT_EQ(firstLineTraced(FEEDER_PATH), refused(platform::camio::kHardwareRefusedTracedError))
        << "a tracer attached";
    if (privateGroup) {
        ChildProcess feeder({grouped, "--frames", "3"}, {.ending = Ending::kill});
        EXPECT_EQ(feeder.readLine(), "started") << "a folder its private group may write";
        EXPECT_EQ(feeder.wait(10s), 0);
    } else {
        std::printf("skipped: this user has no private group\n");
    }
}

TEST_F(TransportTest, HostileBytesCloseThatConnectionAndTheCameraGoesOn) {
    auto memfd = [] {
        platform::UniqueFd fd(memfd_create("hostile", MFD_CLOEXEC));
        EXPECT_EQ(ftruncate(fd.get(), 4096), 0);
        return fd;
    };

    struct Case {
        const char* what;
        bool greet;
        std::function<wire::Packet()> packet;
    };
    const std::vector<Case> cases = {
        {"garbage before the hello", false,
         [] {
             return wire::Packet{{1, 2, 3, 4, 5, 6, 7}, {}, {}};
         }},
        {"a wrong magic", false, [] { return wire::Writer(wire::Type::hello).put(0u).put(wire::version).take(); }},
        {"a sample before the hello", false, [] { return wire::Writer(wire::Type::sample).put(0u).take(); }},
        {"an oversized packet", true,
         [] {
             return wire::Packet{std::vector<std::uint8_t>(wire::maxPacket + 8, 0), {}, {}};
         }},
        {"a truncated start", true, [] { return wire::Writer(wire::Type::start).put(1u).take(); }},
        {"an unknown type", true, [] { return wire::Writer(static_cast<wire::Type>(99)).take(); }},
        {"a second hello", true,
         [] { return wire::Writer(wire::Type::hello).put(wire::magic).put(wire::version).take(); }},
        {"a sample on a sink it never started", true,
         [] {
             wire::Writer w(wire::Type::sample);
             w.put(0u).put(1u).put(std::uint64_t{1});
             wire::FrameInfo{1, 0, 16, 16, 64, media::PixelBuffer::formatType32BGRA, {}}.write(w);
             return w.take();
         }},
        {"a descriptor on a start", true,
         [&] { return wire::Writer(wire::Type::start).put(1u).put(0u).put(0u).attach(memfd()).take(); }},
        {"a frame, which only the extension sends", true,
         [] {
             wire::Writer w(wire::Type::frame);
             w.put(0u).put(0u).put(std::uint64_t{0}).put(0u);
             wire::FrameInfo{}.write(w);
             return w.take();
         }},
    };
    for (const auto& c : cases) {
        auto fd = rawConnect();
        if (c.greet) {
            ASSERT_TRUE(greet(fd.get())) << c.what;
        }
        ASSERT_EQ(wire::send(fd.get(), c.packet()), 1) << c.what;
        EXPECT_TRUE(readUntilClosed(fd.get())) << c.what << ": the connection stays open";
    }

    // A peer that gets the sink (the application's identity is not needed for a bad sample: an
    // unsealed memory is refused before anything else looks at it).
    ASSERT_TRUE(extension->running());
    camera_client::Watcher watcher(hardware, camera);
    ASSERT_EQ(watcher.start(), 0);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(watcher.next(1s)) << "the camera still serves";
}

TEST_F(TransportTest, AnyNumberOfWatchersAndOneLeavingStopsNobodyElse) {
    camera_client::Watcher first(hardware, camera);
    ASSERT_EQ(first.start(), 0);
    // A second Hardware acts as a second device side, with its own lookup of the camera.
    auto otherHardware = platform::camio::makeHardware();
    auto otherCamera = camera_client::findCamera(*otherHardware);
    ASSERT_TRUE(otherCamera);
    {
        camera_client::Watcher second(otherHardware, *otherCamera);
        ASSERT_EQ(second.start(), 0);
        for (int i = 0; i < 5; ++i) {
            EXPECT_TRUE(first.next(1s));
            EXPECT_TRUE(second.next(1s));
        }
    }
    // Empties what the first watcher had already received. Without this, the five frames below
    // could be old ones from before the second watcher left.
    while (first.next(0ms)) {
    }
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(first.next(1s)) << "the first watcher still gets frames";

    // A watcher's process that ends without stopping leaves the camera running for the rest.
    ChildProcess viewer({VIEWER_PATH}, {.ending = Ending::kill});
    // A line of output shows that the viewer is up; killed earlier, it might not have reached the
    // camera at all.
    ASSERT_TRUE(viewer.readLine());
    viewer.kill();
    while (first.next(0ms)) {
    }
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(first.next(1s));
}

TEST_F(TransportTest, FramesThatStopWhileTheSinkRunsGiveWayToThePlaceholderAfterHalfASecond) {
    camera_client::Watcher watcher(hardware, camera);
    ASSERT_EQ(watcher.start(), 0);
    const ino_t placeholder = placeholderInode(watcher);
    // Twenty frames take about two thirds of a second. With --hold the sink stays started
    // afterwards, so the placeholder has to come back because frames are missing and not because
    // the stream stopped.
    ChildProcess feeder({FEEDER_PATH, "--frames", "20", "--hold"}, {.ending = Ending::kill});
    ASSERT_EQ(feeder.readLine(), "started");

    std::optional<double> lastFed, placeholderAgain;
    for (int i = 0; i < 200 && !placeholderAgain; ++i) {
        auto sample = watcher.next(1s);
        ASSERT_TRUE(sample);
        const double at = sample->presentationTimeStamp().seconds();
        if (inodeOf(*sample) != placeholder) {
            // Moves on with each fed frame. Placeholders before the first one are ignored, and the
            // first one after a fed frame ends the loop, so a placeholder slipped between two fed
            // frames would show up as too short a gap.
            lastFed = at;
        } else if (lastFed) {
            placeholderAgain = at;
        }
    }
    ASSERT_TRUE(lastFed);
    ASSERT_TRUE(placeholderAgain);
    // The gap must lie between 0.49 s and about 0.583 s: half a second without frames, then at
    // most one tick of 1/30 s, with a little slack on both sides.
    EXPECT_GE(*placeholderAgain - *lastFed, 0.5 - 0.01);
    EXPECT_LE(*placeholderAgain - *lastFed, 0.5 + 1.0 / 30 + 0.05);
    EXPECT_TRUE(feeder.running()) << "the sink stayed started";
}

TEST_F(TransportTest, AWatcherThatStopsReadingIsDroppedAndTheOthersGoOn) {
    camera_client::Watcher first(hardware, camera);
    ASSERT_EQ(first.start(), 0);
    // Between two watchers in the extension's list: the one whose send fails.
    auto quitter = rawConnect();
    // The order of connecting matters: first, quitter, second. Dropping the one in the middle must
    // neither skip nor break the one after it.
    ASSERT_TRUE(greet(quitter.get()));
    ASSERT_EQ(wire::send(quitter.get(), wire::Writer(wire::Type::start).put(7u).put(0u).put(0u).take()), 1);
    auto otherHardware = platform::camio::makeHardware();
    auto otherCamera = camera_client::findCamera(*otherHardware);
    ASSERT_TRUE(otherCamera);
    camera_client::Watcher second(otherHardware, *otherCamera);
    ASSERT_EQ(second.start(), 0);
    ASSERT_TRUE(second.next(2s));
    // With its reading side shut, a send to this socket fails at once with EPIPE instead of
    // filling a buffer first. It also raises SIGPIPE in a sender that doesn't suppress it, which
    // would end the whole extension.
    shutdown(quitter.get(), SHUT_RD);

    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(first.next(2s)) << "the camera went down with a watcher that stopped reading";
        ASSERT_TRUE(second.next(2s));
    }
    EXPECT_TRUE(extension->running());
}

TEST_F(TransportTest, TheSinksQueueIsFreedWithTheDeviceSide) {
    std::weak_ptr<media::SimpleQueue> weak;
    {
        auto own = platform::camio::makeHardware();
        auto found = camera_client::findCamera(*own);
        ASSERT_TRUE(found);
        std::shared_ptr<media::SimpleQueue> queue;
        ASSERT_EQ(own->copyBufferQueue(found->streams[1], [] {}, queue), 0);
        weak = queue;
    }
    // The device side may end a moment later, inside a task of its own I/O thread that held it.
    for (int i = 0; i < 200 && !weak.expired(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(weak.expired()) << "the sink's record and queue outlive their device side";
}

TEST_F(TransportTest, ListenersHearTheExtensionEndAndComeBack) {
    using namespace platform::camio;
    struct Heard {
        std::mutex mutex;
        std::condition_variable changed;
        int calls = 0;
    };
    // Shared because the listener runs on another queue: its captures keep the counter and the
    // mutex alive for as long as the listener itself.
    auto heard = std::make_shared<Heard>();
    auto queue = platform::dispatch::makeSerialQueue("test.listener", platform::dispatch::Priority::defaultPriority);
    PropertyListenerID id = 0;
    ASSERT_EQ(hardware->addPropertyListener(kObjectSystemObject, {kHardwarePropertyDevices}, queue,
                                            [heard, queue](ObjectID object, const std::vector<PropertyAddress>& addresses) {
                                                queue->assertCurrent();
                                                EXPECT_EQ(object, kObjectSystemObject);
                                                EXPECT_EQ(addresses.at(0).selector, kHardwarePropertyDevices);
                                                std::lock_guard lock(heard->mutex);
                                                ++heard->calls;
                                                heard->changed.notify_all();
                                            },
                                            id),
              0);
    // This property takes no listener. The call gets the same `id` that the removal at the end
    // uses, so a refused call must leave it as it was.
    EXPECT_EQ(hardware->addPropertyListener(camera.device, {kDevicePropertyStreams}, queue, [](auto, auto&) {}, id),
              kHardwareUnknownPropertyError);
    // Waits for a call after the `seen` ones; then the camera is there or not, as `expected`.
    auto changeHeard = [&](int seen, bool expected) {
        // One deadline for the whole wait, so calls that don't bring the expected state can't
        // extend it.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            {
                std::unique_lock lock(heard->mutex);
                // Comparing counts and not waiting for a bare signal also catches a call that came
                // before the wait began.
                if (!heard->changed.wait_until(lock, deadline, [&] { return heard->calls > seen; })) return false;
                seen = heard->calls;
            }
            // Looked up after the lock is released, so the listener can go on counting. If the
            // state doesn't fit yet, the loop waits for a call later than those already seen.
            if (camera_client::findCamera(*hardware).has_value() == expected) return true;
        }
    };

    extension.reset();
    EXPECT_TRUE(changeHeard(0, false)) << "the extension's end went unheard";
    int calls = 0;
    {
        // The count is taken after the end was heard and before the restart, so what changeHeard
        // waits for next is a newer call.
        std::lock_guard lock(heard->mutex);
        calls = heard->calls;
    }
    extension = std::make_unique<ChildProcess>(std::vector<std::string>{EXTENSION_PATH},
                                               ChildProcess::Options{.ending = Ending::kill});
    EXPECT_TRUE(changeHeard(calls, true)) << "the extension's return went unheard";

    ASSERT_EQ(hardware->removePropertyListener(kObjectSystemObject, {kHardwarePropertyDevices}, id), 0);
    EXPECT_EQ(hardware->removePropertyListener(kObjectSystemObject, {kHardwarePropertyDevices}, id),
              kHardwareIllegalOperationError);
}

TEST_F(TransportTest, SilentSocketsInTheFolderCostTheLookupOneBoundNotOneEach) {
    // Sockets that take the connection and never answer (nothing accepts them).
    std::vector<platform::UniqueFd> silent;
    const std::string folder = std::string(getenv("XDG_RUNTIME_DIR")) + "/camio/";
    for (int i = 0; i < 30; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "silent-%02d.sock", i);
        silent.push_back(socketAt(folder + name, true));
        ASSERT_TRUE(silent.back().valid());
    }
    auto fresh = platform::camio::makeHardware();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(camera_client::findCamera(*fresh));
    // A second each would be half a minute; the bound is about one second in all (the size and
    // the data read of the devices are one lookup).
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// More sockets than a lookup greets at once, all sorting before the extension's: some that take
// the connection and never answer, some left behind by processes that are gone. The camera is
// found by a device side that starts among them, and by one that hears it start again.
TEST_F(TransportTest, SocketsSortingBeforeTheExtensionsDoNotHideIt) {
    using namespace platform::camio;
    const std::string folder = std::string(getenv("XDG_RUNTIME_DIR")) + "/camio/";
    std::vector<platform::UniqueFd> silent;
    std::vector<std::string> junk;
    for (int i = 0; i < 84; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "a-%02d.sock", i);
        junk.push_back(folder + name);
        // The first ones listen; the others are closed at once: nobody listens there any more.
        auto fd = socketAt(junk.back(), i < 64);
        ASSERT_TRUE(fd.valid());
        if (i < 64) silent.push_back(std::move(fd));
    }
    EXPECT_TRUE(camera_client::findCamera(*platform::camio::makeHardware())) << "a device side that starts now";

    auto listening = platform::camio::makeHardware();
    ASSERT_TRUE(camera_client::findCamera(*listening));
    auto heard = std::make_shared<std::atomic<int>>(0);
    auto queue = platform::dispatch::makeSerialQueue("test.listener", platform::dispatch::Priority::defaultPriority);
    PropertyListenerID id = 0;
    ASSERT_EQ(listening->addPropertyListener(
                  kObjectSystemObject, {kHardwarePropertyDevices}, queue,
                  [heard](ObjectID, const std::vector<PropertyAddress>&) { ++*heard; }, id),
              0);
    auto heardAtLeast = [&](int calls) {
        for (int i = 0; i < 200 && *heard < calls; ++i) std::this_thread::sleep_for(50ms);
        return *heard >= calls;
    };
    extension.reset();
    ASSERT_TRUE(heardAtLeast(1)) << "the extension's end went unheard";
    extension = std::make_unique<ChildProcess>(std::vector<std::string>{EXTENSION_PATH},
                                               ChildProcess::Options{.ending = Ending::kill});
    EXPECT_TRUE(heardAtLeast(2)) << "the extension that started again among them went unheard";
    EXPECT_TRUE(camera_client::findCamera(*listening));

    // They go: the camera stays, and a lookup no longer waits for them.
    silent.clear();
    for (const auto& path : junk) unlink(path.c_str());
    EXPECT_TRUE(camera_client::findCamera(*listening));
    EXPECT_TRUE(camera_client::findCamera(*platform::camio::makeHardware()));
    EXPECT_EQ(listening->removePropertyListener(kObjectSystemObject, {kHardwarePropertyDevices}, id), 0);
}

TEST_F(TransportTest, ConnectionsThatSayNothingAreClosedAndOneProcessHoldsOnlyAFew) {
    auto silent = rawConnect();
    // With the fixture's connection and the silent one, six more reach the cap.
    std::vector<platform::UniqueFd> held;
    for (int i = 0; i < 6; ++i) {
        held.push_back(rawConnect());
        ASSERT_TRUE(greet(held.back().get())) << "connection " << i + 3 << " is within the cap";
    }
    auto over = rawConnect();
    EXPECT_TRUE(readUntilClosed(over.get(), 2s)) << "a connection past the cap is served";
    EXPECT_TRUE(readUntilClosed(silent.get(), 10s)) << "a connection without a hello stays open";
    for (auto& fd : held) EXPECT_FALSE(readUntilClosed(fd.get(), 0s)) << "greeted connections stay";
    held.clear();
    EXPECT_TRUE(camera_client::findCamera(*platform::camio::makeHardware())) << "room again once they leave";
}

TEST_F(TransportTest, OutOfDescriptorsTheExtensionWaitsInsteadOfSpinningAndServesOnceOneIsFree) {
    const pid_t pid = extension->pid();
    // Two descriptors left: two connections take them, a third waits in the backlog.
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = openDescriptors(pid) + 2;
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);
    auto first = rawConnect();
    auto second = rawConnect();
    ASSERT_TRUE(greet(first.get()));
    ASSERT_TRUE(greet(second.get()));
    auto waiting = rawConnect();
    ASSERT_EQ(wire::send(waiting.get(), wire::Writer(wire::Type::hello).put(wire::magic).put(wire::version).take()), 1);

    auto cpuTicks = [pid] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        unsigned long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::stoul(field);
            if (i == 15) stime = std::stoul(field);
        }
        return utime + stime;
    };
    // Over a second, more connections knock (each one wakes the listener again).
    const auto before = cpuTicks();
    std::vector<platform::UniqueFd> knocking;
    for (int i = 0; i < 100; ++i) {
        platform::UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socketPath().c_str());
        if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) knocking.push_back(std::move(fd));
        std::this_thread::sleep_for(10ms);
    }
    const double share = double(cpuTicks() - before) / double(sysconf(_SC_CLK_TCK));
    EXPECT_LT(share, 0.3) << "the accept loop spins on a full descriptor table";

    first.reset();
    timeval patience{10, 0};
    setsockopt(waiting.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    char buffer[wire::maxPacket];
    EXPECT_GT(recv(waiting.get(), buffer, sizeof buffer, 0), 0) << "the waiting connection is never served";
}

TEST_F(TransportTest, SinkFramesOfASizeTheFormatDoesNotDescribeAreRefused) {
    camera_client::Watcher watcher(hardware, camera);
    ASSERT_EQ(watcher.start(), 0);
    const ino_t placeholder = placeholderInode(watcher);
    // Larger, one row too many, and smaller. 1280x721 has the right width, so a check of the width
    // alone would let it through.
    for (const char* size : {"1920x1080", "1280x721", "640x360"}) {
        ChildProcess feeder({FEEDER_PATH, "--size", size}, {.ending = Ending::kill});
        // The stream itself starts, as the feeder is the application here; what is refused is the
        // frames.
        ASSERT_EQ(feeder.readLine(), "started") << size;
        // The feeder names a memory just before it enqueues the frame in it, so from here on
        // wrong-sized frames are arriving during the fifteen watched ones, about half a second.
        ASSERT_EQ(feederInodes(feeder, 1).size(), 1u) << size;
        for (int i = 0; i < 15; ++i) {
            auto sample = watcher.next(1s);
            ASSERT_TRUE(sample) << size;
            EXPECT_EQ(inodeOf(*sample), placeholder) << size << " relayed";
            EXPECT_EQ(sample->imageBuffer()->width(), 1280) << size;
        }
    }
}
