#include "platform/app/linux/QtApp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

using platform::app::defaultSettingsFile;
using platform::app::makeUserDefaults;

namespace {

std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

}  // namespace

TEST(UserDefaults, LivesInTheConfigHomeUnderTheBundleIdentifier) {
    const char* home = std::getenv("XDG_CONFIG_HOME");
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(defaultSettingsFile(), std::filesystem::path(home) / "com.norvash.pellux.mac.conf");
}

TEST(UserDefaults, TextsSurviveTheFileExactly) {
    const auto file = defaultSettingsFile();
    const std::string values[] = {"http://192.168.1.20:8765/abcdefgh/", " lead, comma; semi # hash ",
                                  "Editor – Plan.txt", "", "w4711", "quote \" and \\ backslash"};
    for (const auto& value : values) {
        makeUserDefaults(file)->setString("address", value);
        // A fresh instance reads what is on disk, not a cache.
        EXPECT_EQ(makeUserDefaults(file)->stringForKey("address"), value) << value;
    }
}

TEST(UserDefaults, NoneRemovesTheKeyFromTheFile) {
    const auto file = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "remove.conf";
    auto defaults = makeUserDefaults(file);
    defaults->setString("source", "w12");
    defaults->setString("address", "kept");
    EXPECT_NE(contents(file).find("source=w12"), std::string::npos);
    defaults->setString("source", std::nullopt);
    EXPECT_EQ(contents(file).find("source"), std::string::npos);
    EXPECT_EQ(defaults->stringForKey("source"), std::nullopt);
    EXPECT_EQ(defaults->stringForKey("address"), "kept");
    EXPECT_EQ(defaults->stringForKey("never"), std::nullopt);
}

TEST(UserDefaults, BooleansWrittenByHand) {
    const std::pair<std::string, bool> cases[] = {
        {"testPattern=true\n", true}, {"testPattern=false\n", false}, {"testPattern=1\n", true},
        {"testPattern=0\n", false},   {"testPattern=maybe\n", false}, {"other=true\n", false},
    };
    int n = 0;
    for (const auto& [text, expected] : cases) {
        // A file of its own each: QSettings tells edits apart by size and time, and these come fast.
        const auto file = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / ("bool" + std::to_string(n++) + ".conf");
        write(file, "[General]\n" + text);
        EXPECT_EQ(makeUserDefaults(file)->boolForKey("testPattern"), expected) << text;
    }
}

TEST(UserDefaults, SeesEditsMadeByOthersAfterItOpened) {
    const auto file = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "edit.conf";
    auto defaults = makeUserDefaults(file);
    defaults->setString("address", "first");
    write(file, "[General]\naddress=second\n");
    EXPECT_EQ(defaults->stringForKey("address"), "second");
}
