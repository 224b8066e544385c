#pragma once

#include <string>

namespace tablet::pages {

// The ink page at the overlay address: the ink alone, on a transparent 1280 x 720 page.
extern const char* const ink;
// The latest picture with the ink over it, as the iPad shows it; when `drawing`, a person draws
// there too, with mouse, pen or finger.
std::string stage(bool drawing);
// Drawing and following the ink, shared by the three pages.
extern const char* const script;

}  // namespace tablet::pages
