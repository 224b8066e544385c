/*
 * Checks the settings store against real files in the config home: what it writes, what it reads
 * back, and how it treats text edited by hand or by another program. Tests either write through
 * one instance and read through another, or put raw text in the file and ask for a key.
 * XDG_CONFIG_HOME has to be set, and files get names of their own where one case could disturb the
 * next.
 */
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

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the whole file. The stream is a temporary, closed at the end of the statement, so the
// text is in the file before the caller goes on.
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
    // Characters with a meaning in an INI file, spaces at both ends, a non-ASCII dash and an empty
    // text. The empty one has to come back as a value that is there, not as none.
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
    // Looks for the bare key, so a leftover "source=" with no value would fail too.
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
        // QSettings keeps keys without a group under [General]. A word that is no boolean and a
        // missing key both have to read as false.
        write(file, "[General]\n" + text);
        EXPECT_EQ(makeUserDefaults(file)->boolForKey("testPattern"), expected) << text;
    }
}

TEST(UserDefaults, SeesEditsMadeByOthersAfterItOpened) {
    const auto file = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "edit.conf";
    auto defaults = makeUserDefaults(file);
    defaults->setString("address", "first");
    // The same instance stays open across the edit. The new value is one letter longer than the
    // old, so the file's size changes even if its time does not.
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
        // QSettings takes an unquoted comma as a list separator, yet one text has to come back.
        // Spaces inside stay, the one at the end goes, and quotes are dropped: "a ,  b,c " reads
        // as "a ,  b,c". The same key under [Other] must not be picked up.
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
    // mkfifo fails if the name exists, so this needs a config home without leftovers.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directories(dir / "directory");
    std::filesystem::create_symlink(fifo, dir / "link-to-fifo");
    std::filesystem::create_symlink(dir / "directory", dir / "link-to-directory");

    for (const char* name : {"fifo", "directory", "link-to-fifo", "link-to-directory"}) {
        SCOPED_TRACE(name);
        const auto file = dir / name;
        // symlink_status() looks at the link itself and status() at what it leads to: for
        // link-to-fifo, a symlink and a fifo.
        const auto before = std::filesystem::symlink_status(file).type();
        const auto target = std::filesystem::status(file).type();
        // Opening a fifo for reading blocks until a writer comes, so the work runs on its own
        // thread and the test can give up after ten seconds.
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
        // Even the instance that was just given the address has to report none.
        EXPECT_FALSE(address.has_value());
        EXPECT_FALSE(testPattern);
        // Saving by renaming a new file into place would turn the fifo or the link into a regular
        // file, which these two would catch.
        EXPECT_EQ(std::filesystem::symlink_status(file).type(), before);
        EXPECT_EQ(std::filesystem::status(file).type(), target);
    }
}
