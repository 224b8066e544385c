// A window of another process for the capture tests: prints its id, then obeys lines on stdin
// ("color RRGGBB", "resize W H", "raise") and closes at end of input.
#include "TestWindow.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>

// Opens one window described by option pairs, prints its id, then waits on stdin and the X
// connection together and carries out one command per line. Each command is answered with "ok"
// after a round trip to the server, so whoever reads it knows that the server has handled the
// request.
int main(int argc, char** argv) {
    testwindow::Look look;
    // Options are read in pairs, so a last key without a value is ignored, as are unknown keys.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--x") look.x = std::stoi(value);
        else if (key == "--y") look.y = std::stoi(value);
        else if (key == "--width") look.width = std::stoi(value);
        else if (key == "--height") look.height = std::stoi(value);
        else if (key == "--color") look.color = std::stoul(value, nullptr, 16);
        else if (key == "--title") look.title = value;
        else if (key == "--class") look.windowClass = value;
        else if (key == "--decorated") look.decorated = value == "yes";
        else if (key == "--type") look.dock = value == "dock";
        else if (key == "--mapped") look.mapped = value != "no", look.iconic = value == "iconic";
    }
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) return 1;
    const auto window = testwindow::create(c, look);
    // The reply can come only after the server has handled the requests before it, so the window
    // exists by the time its id is printed.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    std::printf("%u\n", window);
    // Output to a pipe is buffered in blocks; without the flush the reader would wait for an id
    // that is still in this process.
    std::fflush(stdout);
    std::string line;
    for (;;) {
        // Watching the connection as well keeps events from piling up between commands and ends
        // the process when the server goes away.
        pollfd fds[2] = {{0, POLLIN, 0}, {xcb_get_file_descriptor(c), POLLIN, 0}};
        ::poll(fds, 2, -1);
        while (auto* event = xcb_poll_for_event(c)) std::free(event);
        if (xcb_connection_has_error(c)) return 1;
        // A hang-up counts as input too, so that getline gets to see the end of the stream and the
        // loop ends.
        if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
        if (!std::getline(std::cin, line)) break;
        std::istringstream command(line);
        std::string verb;
        command >> verb;
        if (verb == "color") {
            std::string hex;
            command >> hex;
            testwindow::setColor(c, window, std::stoul(hex, nullptr, 16));
        } else if (verb == "resize") {
            std::uint32_t size[2];
            command >> size[0] >> size[1];
            xcb_configure_window(c, window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
        } else if (verb == "raise") {
            const std::uint32_t above = XCB_STACK_MODE_ABOVE;
            xcb_configure_window(c, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        }
        xcb_flush(c);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        std::printf("ok\n");
        std::fflush(stdout);
    }
    xcb_disconnect(c);
    return 0;
}
