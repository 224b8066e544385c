// A session whose portal has no screen-cast backend (isolated.sh --pipewire, no desktop): the
// listing and a share fail with a text that says what is missing, and nothing hangs.
#include "Capture.h"
#include "CaptureSources.h"
#include "platform/dispatch/testing/ManualQueue.h"
#include "platform/screencapture/portal/PortalService.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace std::chrono_literals;
namespace portal = platform::screencapture::portal;
using platform::dispatch::testing::ManualQueue;

// Asked for, the bus starts xdg-desktop-portal, which has no screen-cast backend here but mounts
// the document portal's file system: that goes before the sandbox does.
struct DocumentPortalUnmount {
    ~DocumentPortalUnmount() {
        const std::string doc = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/doc";
        [[maybe_unused]] int status = std::system(("fusermount3 -u -z '" + doc + "' 2>/dev/null").c_str());
    }
};

TEST(PortalMissing, ListingAndSharingSayThatThePortalIsMissing) {
    DocumentPortalUnmount unmount;
    const std::string missing = "Screen sharing needs the desktop's screen-cast portal, which this session doesn't offer.";
    EXPECT_FALSE(portal::screenCastPortalAvailable());
    auto main = std::make_shared<ManualQueue>("main");
    auto service = portal::makePortalService({main, nullptr});

    std::optional<platform::OptionalError> listed;
    listSources(service, "com.norvash.pellux.mac",
                [&](std::vector<Source>, platform::OptionalError error) { listed = std::move(error); }, main);
    ASSERT_TRUE(main->runUntil([&] { return listed.has_value(); }, 20000ms));
    ASSERT_TRUE(*listed);
    EXPECT_EQ((*listed)->localizedDescription, missing);

    // A share asked for all the same (a choice stored from a session that had the portal).
    auto stream =
        service->makeStream(platform::screencapture::ContentFilter::chosenByDesktop(
                                {platform::screencapture::DesktopChoice::Case::lastGrant, "", {}, 1920, 1080}),
                            {}, {});
    std::optional<platform::OptionalError> started;
    std::mutex mutex;
    stream->startCapture([&](platform::OptionalError error) {
        std::lock_guard lock(mutex);
        started = std::move(error);
    });
    ASSERT_TRUE(main->runUntil([&] {
        std::lock_guard lock(mutex);
        return started.has_value();
    }, 20000ms));
    ASSERT_TRUE(*started);
    EXPECT_EQ((*started)->localizedDescription, missing);
}
