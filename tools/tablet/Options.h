#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tablet {

// A filled rectangle of ink, in the ink page's 1280 x 720 coordinates.
struct InkRect {
    double x = 0, y = 0, w = 0, h = 0;
    std::string color = "#ff0000";
};

// The stand-in's command line.
struct Options {
    std::string listen = "127.0.0.1";
    int port = 8765;  // 0: any free pair of ports
    bool events = false;
    std::string save;
    bool demoInk = false;
    std::optional<bool> qr;  // the draw address as a QR code; by default when printing to a terminal
    std::vector<InkRect> inkShapes;
    std::string key;  // the address's KEY; random when empty, fixed so that a restart keeps the address
    // Faults, for tests.
    bool refuse = false;
    bool stallHandshake = false;
    std::optional<int> closeAfter;
    std::optional<double> readRate;    // bytes a second, per connection
    std::optional<int> receiveBuffer;  // SO_RCVBUF of picture connections
    std::optional<int> chatterMs;      // a text message and a ping to the client this often
    std::optional<int> maxFiles;       // RLIMIT_NOFILE
};

extern const char* const usage;

// None (after printing why to stderr) when the arguments make no sense.
std::optional<Options> parseOptions(int argc, char** argv);

}  // namespace tablet
