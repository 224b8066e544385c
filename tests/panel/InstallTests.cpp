// `cmake --install` lays out an application the desktop can start: the app, the camera extension
// where the activation looks for it, a launcher entry and the icon in the hicolor theme.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

TEST(Install, LaysOutTheDesktopApplication) {
    const fs::path build = std::getenv("QUILLORY_BUILD_DIR");
    const fs::path prefix = fs::path(std::getenv("QUILLORY_SANDBOX")) / "prefix";
    const std::string command = "cmake --install '" + build.string() + "' --prefix '" + prefix.string() + "' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);

    for (const char* file : {"bin/Quillory_for_Mac", "libexec/quillory/com_norvash_pellux_mac_camera",
                             "share/applications/com.norvash.pellux.mac.desktop",
                             "share/icons/hicolor/scalable/apps/com.norvash.pellux.mac.svg"}) {
        EXPECT_TRUE(fs::exists(prefix / file)) << file;
    }
    const auto perms = fs::status(prefix / "bin/Quillory_for_Mac").permissions();
    EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);

    std::ifstream in(prefix / "share/applications/com.norvash.pellux.mac.desktop");
    std::stringstream entry;
    entry << in.rdbuf();
    for (const char* line : {"[Desktop Entry]\n", "Type=Application\n", "Name=Quillory for Mac\n",
                             "Exec=Quillory_for_Mac\n", "Icon=com.norvash.pellux.mac\n"}) {
        EXPECT_NE(entry.str().find(line), std::string::npos) << line;
    }
    std::ifstream icon(prefix / "share/icons/hicolor/scalable/apps/com.norvash.pellux.mac.svg");
    std::stringstream svg;
    svg << icon.rdbuf();
    EXPECT_EQ(svg.str().find("currentColor"), std::string::npos);  // drawn in its own colour
}
