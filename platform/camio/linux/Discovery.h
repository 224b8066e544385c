#pragma once

#include "platform/base/UniqueFd.h"
#include "platform/camio/linux/Wire.h"

#include <cstddef>
#include <string>
#include <vector>

namespace platform::camio::deviceside {

// A socket found in the folder, connected and greeted, until its description arrives.
struct Probe {
    std::string path;
    UniqueFd fd;
    wire::Packet description;
};

// The sockets in `folder` (names ending in ".sock"), sorted; a folder with more than `most`
// entries is read no further.
std::vector<std::string> listSockets(const std::string& folder, std::size_t most);

// Greets the sockets, at most `atOnce` at a time, each given one bound to describe itself: as one
// answers, fails or runs out of time, the next is greeted. Sockets that accept and stay silent
// cost the lookup that bound once for each `atOnce` of them, not each. Returns those that
// answered with a packet, in the order given.
std::vector<Probe> probeAll(const std::vector<std::string>& paths, std::size_t atOnce);

}  // namespace platform::camio::deviceside
