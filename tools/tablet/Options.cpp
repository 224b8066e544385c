/*
 * Turns the command line into an Options value, or prints the reason and the usage text and
 * returns nothing. parseOptions() walks the arguments once; small lambdas fetch a flag's value,
 * and the helpers above it accept a text only when the whole of it is valid. The first error ends
 * the parse, so a caller gets either a complete set or none.
 */
#include "Options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace tablet {

// Printed by --help and after every error, through fputs and a %s, so a percent sign in it needs
// no doubling. The defaults and limits it names are plain text and have to be kept in step with
// the code by hand.
const char* const usage = R"(usage: quillory-tablet [options]
Stands in for the Quillory app on the iPad: serves the ink page at the overlay address
http://HOST:PORT/KEY/ (printed as the first line) and takes pictures on ws://HOST:PORT+1/.

  --port N            HTTP port (default 8765; the picture socket is N+1; 0 picks a free pair)
  --listen ADDR       address to listen on (default 127.0.0.1; e.g. 0.0.0.0 for a tablet on the LAN)
  --key KEY           the KEY of the addresses (1-64 letters and digits; default random), so that
                      a stand-in started again keeps the address
  --save FILE         keep the latest picture received in FILE
  --events            print one line per event (hello, picture, source, ...) for tests
  --demo-ink          animate a scripted demo stroke
  --qr, --no-qr       print the draw address as a QR code too, or not (default: on a terminal)
  --ink-shape X,Y,W,H[,#RRGGBB]
                      start with a filled rectangle of ink (repeatable; default colour #ff0000)
Faults, for tests:
  --refuse            close every picture connection as soon as it is accepted
  --stall-handshake   accept picture connections but never answer their opening handshake
  --close-after N     close each picture connection (code 1000) after N pictures
  --read-rate B       read each picture connection at B bytes a second
  --recv-buffer B     receive buffer of picture connections (default 65536 with --read-rate)
  --chatter MS        send a text message and a ping to each client every MS milliseconds
  --max-files N       open at most N descriptors (RLIMIT_NOFILE), as a machine out of them
)";

namespace {

// Gives a value only when the whole text is a decimal number within low and high, both included.
// "80x" fails because the parse stops at the x.
std::optional<long long> integer(const std::string& text, long long low, long long high) {
    char* end = nullptr;
    // strtoll sets errno on overflow but does not reset it on success, so an older error would be
    // taken for one of its own.
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high) return std::nullopt;
    return value;
}

// A number of the form the option takes: digits and dots, with a minus sign where `negative`.
std::optional<double> decimal(const std::string& text, bool negative) {
    const auto digits = negative && !text.empty() && text[0] == '-' ? text.substr(1) : text;
    // strtod alone would also take exponents, hex, "inf" and "nan"; the allowed characters rule
    // those out. A lone "-" leaves no digits and fails here too.
    if (digits.empty() || digits.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // Catches what the character test lets through: "1.2.3" stops at the second dot, and "." is
    // not converted at all.
    if (*end != '\0') return std::nullopt;
    return value;
}

// X,Y,W,H[,#RRGGBB]
std::optional<InkRect> inkRect(const std::string& text) {
    std::vector<std::string> parts;
    // Empty parts are kept, so "1,2,,4" gives four parts and fails on the third, and "1,2,3,4,"
    // gives five and fails on the colour. At the last part comma is npos, and the length computed
    // from it takes the rest of the text.
    for (std::size_t start = 0;;) {
        const auto comma = text.find(',', start);
        parts.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (parts.size() != 4 && parts.size() != 5) return std::nullopt;
    // Only the position may be negative; a width or height with a minus sign is refused.
    const auto x = decimal(parts[0], true), y = decimal(parts[1], true);
    const auto w = decimal(parts[2], false), h = decimal(parts[3], false);
    if (!x || !y || !w || !h) return std::nullopt;
    // The colour is not given here, so without a fifth part the rectangle keeps the default from
    // InkRect.
    InkRect rect{*x, *y, *w, *h};
    if (parts.size() == 5) {
        const auto& color = parts[4];
        if (color.size() != 7 || color[0] != '#' ||
            !std::all_of(color.begin() + 1, color.end(), [](unsigned char c) { return std::isxdigit(c) != 0; })) {
            return std::nullopt;
        }
        rect.color = color;
    }
    return rect;
}

}  // namespace

// A flag given twice takes its last value, except --ink-shape, which adds a rectangle each time.
std::optional<Options> parseOptions(int argc, char** argv) {
    Options options;
    auto fail = [](const std::string& why) -> std::optional<Options> {
        std::fprintf(stderr, "quillory-tablet: %s\n%s", why.c_str(), usage);
        return std::nullopt;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        // Moves the loop's own index, so the value is not read as a flag in the next round: for
        // "--port 9000 --events", i goes from 1 to 2 here and the loop goes on at 3. It takes the
        // next argument whatever it looks like, even one that starts with dashes.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        // A missing value and a bad number both come back empty, so each option has one message
        // for the two cases.
        auto number = [&](long long low, long long high) -> std::optional<long long> {
            auto text = value();
            return text ? integer(*text, low, high) : std::nullopt;
        };
        if (flag == "--help" || flag == "-h") {
            std::fputs(usage, stdout);
            // Ends the process at once; arguments after --help are not looked at.
            std::exit(0);
        } else if (flag == "--port") {
            // The picture socket takes the port after this one, so 65534 is the highest that
            // leaves room for it, at 65535.
            auto n = number(0, 65534);
            if (!n) return fail("--port needs a number from 0 to 65534");
            options.port = static_cast<int>(*n);
        } else if (flag == "--listen") {
            auto text = value();
            // Only an empty text is refused; whether it is a usable address is not checked here.
            if (!text || text->empty()) return fail("--listen needs an address");
            options.listen = *text;
        } else if (flag == "--key") {
            auto text = value();
            if (!text || text->empty() || text->size() > 64 ||
                !std::all_of(text->begin(), text->end(), [](unsigned char c) { return std::isalnum(c) != 0; })) {
                return fail("--key needs 1 to 64 letters and digits");
            }
            options.key = *text;
        } else if (flag == "--save") {
            auto text = value();
            if (!text || text->empty()) return fail("--save needs a file");
            options.save = *text;
        } else if (flag == "--events") {
            options.events = true;
        } else if (flag == "--demo-ink") {
            options.demoInk = true;
        } else if (flag == "--qr" || flag == "--no-qr") {
            options.qr = flag == "--qr";
        } else if (flag == "--ink-shape") {
            auto text = value();
            auto rect = text ? inkRect(*text) : std::nullopt;
            if (!rect) return fail("--ink-shape needs X,Y,W,H or X,Y,W,H,#RRGGBB");
            options.inkShapes.push_back(*rect);
        } else if (flag == "--refuse") {
            options.refuse = true;
        } else if (flag == "--stall-handshake") {
            options.stallHandshake = true;
        } else if (flag == "--close-after") {
            // The upper limits of the counts stored as int stay below 2147483647, so the casts
            // lose nothing. A new limit has to keep to that.
            auto n = number(0, 1'000'000'000);
            if (!n) return fail("--close-after needs a count");
            options.closeAfter = static_cast<int>(*n);
        } else if (flag == "--read-rate") {
            // Goes beyond the range of a 32-bit int, which the double holds exactly.
            auto n = number(1, 10'000'000'000LL);
            if (!n) return fail("--read-rate needs bytes a second");
            options.readRate = static_cast<double>(*n);
        } else if (flag == "--recv-buffer") {
            auto n = number(1024, 64 * 1024 * 1024);
            if (!n) return fail("--recv-buffer needs a size in bytes (at least 1024)");
            options.receiveBuffer = static_cast<int>(*n);
        } else if (flag == "--chatter") {
            auto n = number(1, 3'600'000);
            if (!n) return fail("--chatter needs milliseconds");
            options.chatterMs = static_cast<int>(*n);
        } else if (flag == "--max-files") {
            auto n = number(8, 1'000'000);
            if (!n) return fail("--max-files needs a count (at least 8)");
            options.maxFiles = static_cast<int>(*n);
        } else {
            return fail("unknown option " + flag);
        }
    }
    // Done after the loop so that the order of --read-rate and --recv-buffer does not matter. A
    // size given by the user is at least 1024, so it is never taken for unset.
    if (options.readRate && !options.receiveBuffer) options.receiveBuffer = 64 * 1024;
    return options;
}

}  // namespace tablet
