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

// The extensions' sockets in `folder` (names ending in ".sock"), sorted, at most `most` of them.
std::vector<std::string> listSockets(const std::string& folder, std::size_t most);

// Greets every socket at once and waits for all their descriptions within one bound, so that
// sockets that accept and stay silent cost the lookup that bound once, not each. Returns those
// that answered with a packet, in the order given.
std::vector<Probe> probeAll(const std::vector<std::string>& paths);

}  // namespace platform::camio::deviceside
