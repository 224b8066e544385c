// What a meeting waits for: how long a fresh headless Chromium takes from its start until it
// answers on the DevTools protocol and until it has opened a page (the meeting tests' fixture),
// and how long each of ten PipeWire consumers that come and go back to back waits for its first
// frame of "Quillory Camera".
#include "Chromium.h"
#include "Support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

using namespace std::chrono_literals;
using platform::ChildProcess;
using quillory::test::Chromium;
using quillory::test::Consumer;

namespace {

void print(const char* what, std::vector<double> ms) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    std::printf("%s: median %.0f ms, min %.0f ms, max %.0f ms (%zu runs)\n", what, ms[ms.size() / 2], ms.front(),
                ms.back(), ms.size());
}

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    const char* sandbox = std::getenv("QUILLORY_SANDBOX");
    const std::filesystem::path folder = sandbox ? sandbox : std::filesystem::temp_directory_path();
    std::vector<double> answered, opened;
    for (int run = 0; run < 5; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const auto profile = folder / ("chromium-bench-" + std::to_string(run));
        Chromium browser(profile.string(), (folder / "chromium-bench.log").string());
        if (!browser.waitUntilReady(60s)) {
            std::fprintf(stderr, "chromium did not answer\n");
            return 1;
        }
        answered.push_back(since(start));
        if (browser.openPage("about:blank", 30s).empty()) {
            std::fprintf(stderr, "chromium did not open a page\n");
            return 1;
        }
        opened.push_back(since(start));
    }
    print("chromium, start to first answer", answered);
    print("chromium, start to an open page", opened);

    ChildProcess extension({EXTENSION_PATH});
    const auto names = quillory::test::videoSourceNames("Quillory Camera", 10s);
    if (std::find(names.begin(), names.end(), "Quillory Camera") == names.end()) {
        std::fprintf(stderr, "the extension's camera is not on PipeWire\n");
        return 1;
    }
    std::vector<double> firstFrames;
    for (int n = 0; n < 10; ++n) {
        const auto start = std::chrono::steady_clock::now();
        Consumer consumer;
        if (!consumer.next(10s, false)) {
            std::fprintf(stderr, "consumer %d got no frame\n", n + 1);
            return 1;
        }
        firstFrames.push_back(since(start));
    }
    print("ten pipewiresrc consumers in a row, each to its first frame", firstFrames);
    return 0;
}
