/*
 * Finds the helper from the running program's own location: a program in /usr/bin has it looked up
 * under /usr. If the link can't be read or nothing is there, the path fixed at build time is
 * returned unchecked.
 */
#include "platform/avcapture/linux/GstCaptureSystem.h"

#include <filesystem>

namespace platform::avcapture {

std::string pipewireCamerasPath() {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const fs::path installed = exe.parent_path().parent_path() / QUILLORY_INSTALL_LIBEXECDIR / "quillory" / "quillory-pipewire-cameras";
        if (fs::exists(installed, ec)) return installed.string();
    }
    return QUILLORY_PIPEWIRE_CAMERAS_BUILT;
}

}  // namespace platform::avcapture
