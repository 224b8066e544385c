#pragma once

#include <string>
#include <vector>

namespace platform::avcapture::testing {

// Cameras backed by videotestsrc that GstDeviceMonitor lists alongside the real ones (a device
// provider registered in the test process). Production discovery is untouched: it simply finds them.
struct TestCamera {
    struct Size {
        int width;
        int height;
    };
    std::string name;
    std::string uniqueID;
    std::vector<Size> sizes{{1280, 720}};
    bool mjpeg = false;        // offers its first size as MJPEG only
    std::string pattern = "smpte";  // a videotestsrc pattern
    bool held = false;         // held exclusively by someone else: it can't be opened
    int stopsAfterFrames = 0;  // when set, its stream ends after that many frames, as if unplugged
};

// Replaces the test cameras (an empty list removes them all, as if unplugged); a started provider
// (a device monitor's) announces the change on its bus. Registers the provider on first use;
// gst_init must have run (any capture system does it).
void setTestCameras(std::vector<TestCamera> cameras);

}  // namespace platform::avcapture::testing
