#pragma once

// Orca itself, as the screen reader a person would run: started once, its speech read from what
// its debug log says it speaks (no speech server: every utterance is logged, none is voiced).
// Needs a display, a session bus and the accessibility bus (isolated.sh --x11 --a11y).

#include "platform/base/ChildProcess.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quillory_test {

class Orca {
public:
    // False when Orca did not come up (another Orca of this user refuses a second one).
    bool start() {
        namespace fs = std::filesystem;
        const char* sandbox = std::getenv("QUILLORY_SANDBOX");
        const fs::path home = sandbox ? fs::path(sandbox) / "orca" : fs::temp_directory_path() / "quillory-orca";
        fs::create_directories(home);
        log_ = home / "debug.out";
        // Loaded by Orca from its settings folder at start: the log is written line by line (it
        // is block-buffered otherwise, and the last utterances would sit in the buffer), no
        // speech server is asked for, and keys are not echoed.
        std::ofstream(home / "orca-customizations.py") << "import orca.debug, orca.settings\n"
                                                          "orca.debug.debugFile.reconfigure(line_buffering=True)\n"
                                                          "orca.settings.speechServerFactory = ''\n"
                                                          "orca.settings.enableKeyEcho = False\n";
        platform::ChildProcess::Options options;
        options.discardStderr = true;
        process_ = std::make_unique<platform::ChildProcess>(std::vector<std::string>{"orca", "-u", home.string(),
                                                                                     "--debug-file", log_.string()},
                                                            options);
        return waitFor("Screen reader on.", 0, std::chrono::seconds(60));
    }

    // Everything spoken so far, one utterance each.
    std::vector<std::string> spoken() const {
        std::vector<std::string> said;
        std::ifstream in(log_);
        const std::string marker = "SPEECH OUTPUT: '";
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find(marker);
            if (at == std::string::npos) continue;
            std::string text = line.substr(at + marker.size());
            // Then the voice: "'{'established': False}", "' voice=uppercase{…}".
            if (const auto voice = text.find("{'"); voice != std::string::npos) text.erase(voice);
            if (const auto named = text.rfind("' voice="); named != std::string::npos) text.erase(named + 1);
            while (!text.empty() && text.back() == ' ') text.pop_back();
            if (!text.empty() && text.back() == '\'') text.pop_back();
            said.push_back(text);
        }
        return said;
    }
    // Where the speech is now: what comes after is what a step made it say.
    std::size_t mark() const { return spoken().size(); }
    std::vector<std::string> since(std::size_t mark) const {
        auto said = spoken();
        return {said.begin() + std::min(mark, said.size()), said.end()};
    }
    // Waits until an utterance after `mark` is `text`.
    bool waitFor(const std::string& text, std::size_t mark,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (const auto& said : since(mark)) {
                if (said == text) return true;
            }
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // Waits until anything is said after `mark`.
    bool waitForAny(std::size_t mark, std::chrono::milliseconds timeout) const {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (this->mark() <= mark) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }
    // Waits until nothing new has been said for `quiet`: the step's speech is all out.
    void settle(std::chrono::milliseconds quiet = std::chrono::milliseconds(700)) const {
        auto count = mark();
        for (int i = 0; i < 40; ++i) {
            std::this_thread::sleep_for(quiet);
            const auto now = mark();
            if (now == count) return;
            count = now;
        }
    }

private:
    std::filesystem::path log_;
    std::unique_ptr<platform::ChildProcess> process_;
};

}  // namespace quillory_test
