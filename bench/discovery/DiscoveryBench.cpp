// bench_camera_discovery [ROUNDS]: with the camera extension publishing its node, prints the median
// and p90 milliseconds of one CaptureSystem::discoverVideoDevices (PipeWire's cameras asked in the
// helper process), and, for comparison, of one probe of GStreamer's PipeWire provider in this
// process (what discovery cost before; the probe that is safe only without a pipewiresrc here).
// Then one discovery with a helper that hangs: what the main queue was held for while it ran
// there (the controller now discovers on the capture system's own thread).
#include "platform/avcapture/linux/GstCaptureSystem.h"
#include "platform/base/ChildProcess.h"

#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Figures {
    double median;
    double p90;
    std::size_t found;
};

Figures measure(int rounds, const std::function<std::size_t()>& discover) {
    std::vector<double> ms;
    std::size_t found = 0;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        found = discover();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[ms.size() * 9 / 10], found};
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    platform::ChildProcess extension({EXTENSION_PATH});
    if (extension.pid() <= 0) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    auto system = platform::avcapture::makeGstCaptureSystem();
    const auto viaHelper = measure(rounds, [&] { return system->discoverVideoDevices().size(); });
    std::printf("discoverVideoDevices: median %.1f ms, p90 %.1f ms (%zu devices)\n", viaHelper.median, viaHelper.p90,
                viaHelper.found);

    GstDeviceProvider* provider = gst_device_provider_factory_get_by_name("pipewiredeviceprovider");
    if (provider) {
        const auto inProcess = measure(rounds, [&] {
            GList* devices = gst_device_provider_get_devices(provider);
            const std::size_t n = g_list_length(devices);
            g_list_free_full(devices, gst_object_unref);
            return n;
        });
        std::printf("in-process PipeWire provider probe: median %.1f ms, p90 %.1f ms (%zu devices)\n", inProcess.median,
                    inProcess.p90, inProcess.found);
    }

    const auto hung = std::filesystem::temp_directory_path() / "bench-hung-pipewire-cameras";
    std::ofstream(hung) << "#!/bin/sh\nexec sleep 600\n";
    std::filesystem::permissions(hung, std::filesystem::perms::owner_all);
    auto stuck = platform::avcapture::makeGstCaptureSystem(hung.string());
    const auto withHung = measure(1, [&] { return stuck->discoverVideoDevices().size(); });
    std::printf("discoverVideoDevices with a hung helper: %.0f ms (%zu devices)\n", withHung.median, withHung.found);
    std::filesystem::remove(hung);
    return 0;
}
