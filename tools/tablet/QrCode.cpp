/*
 * Turns text into a QR symbol with libqrencode and draws it as terminal lines, pairing module rows
 * so that each line of half blocks covers two.
 */
#include "QrCode.h"

#include <qrencode.h>

#include <memory>

namespace tablet {

namespace {

constexpr int quietZone = 2;

}  // namespace

std::vector<std::string> qrLines(const std::string& text) {
    // Version 0 lets the library pick the smallest symbol that holds the text.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8,
                                                                             1),
                                                         &QRcode_free);
    if (!code) return {};
    const int size = code->width;
    // Takes coordinates that include the quiet zone and treats whatever lies outside the symbol as
    // light. A size of 21 gives a span of 25, so the last line's lower row, y = 25, is light too.
    const auto dark = [&](int x, int y) {
        x -= quietZone, y -= quietZone;
        return x >= 0 && y >= 0 && x < size && y < size && (code->data[y * size + x] & 1) != 0;
    };
    const int span = size + 2 * quietZone;
    std::vector<std::string> lines;
    for (int y = 0; y < span; y += 2) {
        std::string line;
        for (int x = 0; x < span; ++x) {
            // The upper half block: its colour the upper module's, the background the lower one's.
            line += dark(x, y) ? "\x1b[30m" : "\x1b[97m";
            line += dark(x, y + 1) ? "\x1b[40m" : "\x1b[107m";
            line += "\u2580";
        }
        lines.push_back(line + "\x1b[0m");
    }
    return lines;
}

}  // namespace tablet
