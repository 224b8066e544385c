// The camera node and a daemon that is not there yet, or goes away under it and comes back.
// A test binary of its own: it stops the sandbox's PipeWire.
#include "Support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

using namespace std::chrono_literals;
using platform::ChildProcess;
using quillory::test::Consumer;

namespace {

std::map<std::string, std::string> runtimeDir(const std::string& directory) {
    return {{"PIPEWIRE_RUNTIME_DIR", directory}};
}

// While no daemon is reachable the publisher says nothing and does not spin.
void expectQuietWhileWaiting(ChildProcess& publisher) {
    const double before = publisher.cpuSeconds();
    const auto line = publisher.readLine(1500ms);
    EXPECT_FALSE(line) << "unexpected: " << *line;
    EXPECT_LT(publisher.cpuSeconds() - before, 0.3) << "busy while waiting for a daemon";
    EXPECT_EQ(publisher.errors(), "");
}

}  // namespace

TEST(CameraNodeDaemon, AppearsOnceADaemonStartsAfterIt) {
    const std::string directory = std::string(std::getenv("QUILLORY_SANDBOX")) + "/later";
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    ChildProcess publisher({quillory::test::publisherPath()},
                           {.environment = runtimeDir(directory), .captureStderr = true});
    expectQuietWhileWaiting(publisher);
    auto pipewire = quillory::test::daemon("pipewire", runtimeDir(directory));
    EXPECT_TRUE(publisher.waitForLine("state published", 10s));
    EXPECT_EQ(publisher.errors(), "");
}

TEST(CameraNodeDaemon, ComesBackAfterPipeWireRestarts) {
    ASSERT_TRUE(std::getenv("QUILLORY_PIPEWIRE_PID")) << "run with --pipewire";
    ChildProcess publisher({quillory::test::publisherPath()}, {.captureStderr = true});
    ASSERT_TRUE(publisher.waitForLine("state published", 10s));
    {
        Consumer consumer;
        ASSERT_TRUE(consumer.next(10s)) << "no frame before the restart";
    }

    // WirePlumber quits with its daemon; both come back, as a session would restart them.
    ASSERT_TRUE(quillory::test::stopSandboxPipeWire(10s));
    ASSERT_TRUE(publisher.waitForLine("state waiting", 10s));
    expectQuietWhileWaiting(publisher);
    auto pipewire = quillory::test::daemon("pipewire");
    ASSERT_TRUE(publisher.waitForLine("state published", 10s));
    auto wireplumber = quillory::test::daemon("wireplumber");

    Consumer consumer;
    auto frame = consumer.next(15s);
    ASSERT_TRUE(frame) << "no frame after the restart";
    EXPECT_EQ(frame->pixel(100, 100), quillory::test::bgra(0x30, 0x90, 0xE0));
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(consumer.next(2s));
    EXPECT_EQ(publisher.errors(), "");
}
