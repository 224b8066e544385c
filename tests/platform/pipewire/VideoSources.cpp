// quillory-video-sources WANTED TIMEOUT_MS: prints, one a line, the display names of the
// Video/Source devices GstDeviceMonitor lists once WANTED is among them or the time is up.
#include "Support.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    for (const auto& name : quillory::test::listVideoSources(argv[1], std::chrono::milliseconds(std::stol(argv[2]))))
        std::printf("%s\n", name.c_str());
    return 0;
}
