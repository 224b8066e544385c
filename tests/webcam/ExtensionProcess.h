#pragma once

// The camera extension as a process of its own, trusting this test executable as the application,
// and small helpers to run the camera viewer and read what it saved.
#include "CameraClient.h"
#include "platform/base/ChildProcess.h"
#include "platform/compositing/testing/PixelMatch.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace webcam_testing {

using namespace std::chrono_literals;

using platform::ChildProcess;

// The extension, copied into the sandbox with a list of trusted clients that names this test as the
// application: only the application may feed the sink.
class RunningExtension {
public:
    RunningExtension() {
        const std::filesystem::path folder = std::filesystem::path(std::getenv("QUILLORY_SANDBOX")) / "extension";
        std::filesystem::create_directories(folder);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                 std::filesystem::perms::group_exec);
        const auto binary = folder / "com_norvash_pellux_mac_camera";
        // Renamed into place: the previous test's extension may still be running from it.
        std::filesystem::copy_file(EXTENSION_PATH, folder / "com_norvash_pellux_mac_camera.new",
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::rename(folder / "com_norvash_pellux_mac_camera.new", binary);
        std::ofstream(folder / "trusted-clients")
            << std::filesystem::canonical("/proc/self/exe").string() << " com.norvash.pellux.mac\n";
        std::filesystem::permissions(folder / "trusted-clients", std::filesystem::perms::owner_read |
                                                                     std::filesystem::perms::owner_write);
        process_.emplace(std::vector<std::string>{binary.string()},
                         ChildProcess::Options{.ending = ChildProcess::Ending::kill});
        camera = camera_client::waitForCamera(*hardware, 5s);
    }
    // The hardware is the whole program's: the next test's extension must not meet this one's
    // camera still listed while its end is noticed.
    ~RunningExtension() {
        process_.reset();
        for (int i = 0; i < 250 && camera_client::findCamera(*hardware); ++i) std::this_thread::sleep_for(20ms);
    }
    RunningExtension(const RunningExtension&) = delete;
    RunningExtension& operator=(const RunningExtension&) = delete;

    // One device side for the whole test program, as a process has one camera framework.
    static std::shared_ptr<platform::camio::Hardware> processHardware() {
        static const std::shared_ptr<platform::camio::Hardware> hardware = platform::camio::makeHardware();
        return hardware;
    }

    void pause() { process_->pause(); }
    void resume() { process_->resume(); }

    std::shared_ptr<platform::camio::Hardware> hardware = processHardware();
    std::optional<camera_client::Camera> camera;

private:
    std::optional<ChildProcess> process_;
};

using platform::compositing::testing::Pixel;

// A picture the camera viewer saved.
class SavedPicture {
public:
    explicit SavedPicture(const std::string& png) : surface_(cairo_image_surface_create_from_png(png.c_str())) {}
    ~SavedPicture() { cairo_surface_destroy(surface_); }
    SavedPicture(const SavedPicture&) = delete;
    SavedPicture& operator=(const SavedPicture&) = delete;

    bool valid() const { return cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS; }
    int width() const { return cairo_image_surface_get_width(surface_); }
    int height() const { return cairo_image_surface_get_height(surface_); }
    Pixel at(int x, int y) const {
        const unsigned char* p = cairo_image_surface_get_data(surface_) + cairo_image_surface_get_stride(surface_) * y + x * 4;
        return {p[0], p[1], p[2], p[3]};
    }

private:
    cairo_surface_t* surface_;
};

// Runs the camera viewer for `frames` frames and returns the last one it saved.
inline std::unique_ptr<SavedPicture> viewerPicture(int frames, const std::string& name, std::string* output = nullptr) {
    const std::string png = std::string(std::getenv("QUILLORY_SANDBOX")) + "/" + name + ".png";
    ChildProcess viewer({VIEWER_PATH, "--frames", std::to_string(frames), "--save", png},
                        {.ending = ChildProcess::Ending::kill});
    std::string printed;
    auto status = viewer.finish(printed);
    if (output) *output = printed;
    EXPECT_EQ(status, 0) << printed;
    return std::make_unique<SavedPicture>(png);
}

}  // namespace webcam_testing
