#pragma once

#include <string>
#include <vector>

namespace tablet {

// `text` as a QR code for a terminal: each line two rows of modules drawn with half blocks in
// explicit black and white, so it reads the same on a dark or a light terminal, with a quiet zone
// of two modules. Empty when the text does not fit a QR code.
std::vector<std::string> qrLines(const std::string& text);

}  // namespace tablet
