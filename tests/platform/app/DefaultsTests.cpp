#include "platform/app/linux/QtApp.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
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

TEST(UserDefaults, AValueWithACommaWrittenByHandReadsAsWritten) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://192.168.1.20:8765/abcdefgh/,x", "http://192.168.1.20:8765/abcdefgh/,x"},
        {"HD Webcam C525, USB", "HD Webcam C525, USB"},
        {"a ,  b,c ", "a ,  b,c"},
        {"Editor, \"Plan, draft\"", "Editor, Plan, draft"},
    };
    int n = 0;
    for (const auto& [written, read] : cases) {
        const auto file =
            std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / ("comma" + std::to_string(n++) + ".conf");
        write(file, "[General]\nsource=w7\ncameraID=" + written + "\n[Other]\ncameraID=elsewhere, not this\n");
        auto defaults = makeUserDefaults(file);
        EXPECT_EQ(defaults->stringForKey("cameraID"), read) << written;
        EXPECT_EQ(defaults->stringForKey("source"), "w7");
    }
}

// The settings file is something a user (or another program) may have made anything.
TEST(UserDefaults, AFileThatIsNoRegularFileIsNeitherReadNorReplaced) {
    const auto dir = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "odd";
    std::filesystem::create_directories(dir);
    const auto fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directories(dir / "directory");
    std::filesystem::create_symlink(fifo, dir / "link-to-fifo");
    std::filesystem::create_symlink(dir / "directory", dir / "link-to-directory");

    for (const char* name : {"fifo", "directory", "link-to-fifo", "link-to-directory"}) {
        SCOPED_TRACE(name);
        const auto file = dir / name;
        const auto before = std::filesystem::symlink_status(file).type();
        const auto target = std::filesystem::status(file).type();
        auto work = std::async(std::launch::async, [file] {
            auto defaults = makeUserDefaults(file);
            defaults->setString("address", "http://192.168.1.20:8765/abcdefgh/");
            return std::make_pair(defaults->stringForKey("address"), defaults->boolForKey("testPattern"));
        });
        if (work.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the settings hang on it";
            // Lets a reader blocked in open() go, so the test can end.
            ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
            work.wait();
            continue;
        }
        const auto [address, testPattern] = work.get();
        EXPECT_FALSE(address.has_value());
        EXPECT_FALSE(testPattern);
        EXPECT_EQ(std::filesystem::symlink_status(file).type(), before);
        EXPECT_EQ(std::filesystem::status(file).type(), target);
    }
}

// The typed settings keep each choice under the key other programs and earlier versions know.
TEST(Settings, EachChoiceIsKeptUnderItsOwnKey) {
    const auto file = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "typed.conf";
    write(file, "[General]\ntestPattern=true\n");
    auto settings = platform::app::makeSettings(file);
    settings->setAddress("http://192.168.1.20:8765/abcdefgh/");
    settings->setSource("w12");
    settings->setCameraID("HD Webcam C525, USB");
    settings->setScreenCastRestoreToken("6b1c0f9e");
    for (const char* line : {"address=http://192.168.1.20:8765/abcdefgh/", "source=w12", "testPattern=true",
                             "screenCastRestoreToken=6b1c0f9e"})
        EXPECT_NE(contents(file).find(std::string(line) + "\n"), std::string::npos) << line << "\n" << contents(file);

    auto again = platform::app::makeSettings(file);
    EXPECT_EQ(again->address().value, "http://192.168.1.20:8765/abcdefgh/");
    EXPECT_EQ(again->source(), "w12");
    EXPECT_TRUE(again->testPattern());
    EXPECT_EQ(again->cameraID(), "HD Webcam C525, USB");
    EXPECT_EQ(again->screenCastRestoreToken(), "6b1c0f9e");

    again->setSource(std::nullopt);
    again->setCameraID(std::nullopt);
    again->setScreenCastRestoreToken(std::nullopt);
    EXPECT_EQ(contents(file).find("source"), std::string::npos);
    EXPECT_EQ(contents(file).find("cameraID"), std::string::npos);
    EXPECT_EQ(contents(file).find("screenCastRestoreToken"), std::string::npos);
}

// What the file may hold is bounded where it is read, whoever asks.
TEST(Settings, StoredValuesOutsideTheirBoundsReadAsNone) {
    const auto file = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "bounds.conf";
    const std::string longest = "http://192.168.1.20:8765/" + std::string(2048 - 26, 'a') + "/";
    ASSERT_EQ(longest.size(), platform::app::Settings::maxAddressLength);
    struct Case {
        std::string written;
        std::optional<std::string> address;
        bool tooLong;
    } cases[] = {
        {"", std::nullopt, false},
        {"address=\n", "", false},
        {"address=" + longest + "\n", longest, false},
        {"address=" + longest + "a\n", std::nullopt, true},
    };
    for (const auto& c : cases) {
        write(file, "[General]\n" + c.written + "screenCastRestoreToken=\n");
        auto settings = platform::app::makeSettings(file);
        const auto address = settings->address();
        EXPECT_EQ(address.value, c.address) << c.written.size();
        EXPECT_EQ(address.tooLong, c.tooLong) << c.written.size();
        // An empty token would ask the portal for nothing.
        EXPECT_EQ(settings->screenCastRestoreToken(), std::nullopt);
    }
}
