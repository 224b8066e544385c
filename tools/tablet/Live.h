#pragma once

#include "Tablet.h"

#include <cstdint>
#include <string>

namespace tablet::live {

// What goes over a page's live socket (at /KEY/live), apart from pictures, which are binary
// messages of JPEG bytes. Text messages, compact JSON:
//   to the page:   {"type":"ink","version":N,"rects":[...],"strokes":[...]}    the whole ink
//                  {"type":"strokes","version":N,"strokes":[...]}             strokes put since
//                  {"type":"state","pictures":N,"name":TEXT}
//   from the page: {"type":"stroke","stroke":{...}}  {"type":"remove","id":TEXT}  {"type":"clear"}

// The largest message a page may send: one stroke.
constexpr std::size_t maxMessageBytes = 1024 * 1024;

// The message that brings a page whose ink is at `version` up to date.
std::string inkMessage(const Ink& ink, std::uint64_t version);
std::string stateMessage(const Tablet& tablet);

// Applies what a page sent to the ink; false, changing nothing, when it is no message of ours or
// its stroke is malformed.
bool apply(Ink& ink, const std::string& message);

}  // namespace tablet::live
