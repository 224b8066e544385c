// quillory-a11y-press PID NAME: presses the button NAME of the application of process PID on the
// accessibility bus, as a screen reader would; exit 1 when no such button shows within 30 s.
#include "Accessibility.h"

#include <cstdio>
#include <cstdlib>

namespace a11y = quillory_test::a11y;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: quillory-a11y-press PID NAME\n");
        return 64;
    }
    if (atspi_init() < 0) return 1;
    auto app = a11y::application(static_cast<pid_t>(std::atoi(argv[1])));
    if (!app) {
        std::fprintf(stderr, "quillory-a11y-press: process %s is not on the accessibility bus\n", argv[1]);
        return 1;
    }
    a11y::Node button;
    a11y::waitFor([&] { return (button = a11y::shown(app.get(), ATSPI_ROLE_PUSH_BUTTON, argv[2])) != nullptr; },
                  std::chrono::seconds(30));
    if (!button || !a11y::act(button.get())) {
        std::fprintf(stderr, "quillory-a11y-press: no button \"%s\" to press\n", argv[2]);
        return 1;
    }
    return 0;
}
