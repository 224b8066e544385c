#pragma once

#include <string>

namespace tablet::pages {

// The ink page at the overlay address: the ink alone, on a transparent 1280 x 720 page, kept up
// to date by the live socket.
extern const char* const ink;
// The latest picture with the ink over it, pushed as it arrives, filling the screen; when
// `drawing`, a person draws there too, with pen, finger or mouse.
std::string stage(bool drawing);
// Drawing and following the ink, shared by the three pages.
extern const char* const script;
// So that a tablet can add the draw page to its home screen and open it full-screen.
extern const char* const manifest;
extern const char* const icon;

}  // namespace tablet::pages
