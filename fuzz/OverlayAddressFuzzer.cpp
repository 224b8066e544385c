// Text a user pastes (or a settings file holds) as the overlay address, and the WebSocket address
// the link opens from it.
#include "Sender.h"
#include "platform/net/linux/BeastConnection.h"
#include "platform/text/Text.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto address = parseOverlayAddress(text);
    if (!address) return 0;
    // What the parser promises the link: a host, a key of six characters, a port one up.
    if (address->host.empty() || address->socketPort == 0) std::abort();
    if (platform::text::characterCount(address->key) < 6) std::abort();
    // Every address the parser accepts names an endpoint the link can open.
    static const auto factory = platform::net::makeBeastConnectionFactory();
    if (!factory->makeConnection(address->socketUrl())) std::abort();
    return 0;
}
