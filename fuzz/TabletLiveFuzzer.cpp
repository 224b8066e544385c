// Messages a page sends over the tablet stand-in's live socket, as the ink takes them, and what
// the stand-in would push back after each. The input is messages separated by NUL bytes.
#include "tools/tablet/Live.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tablet::Ink ink;
    std::uint64_t seen = ink.version();
    const std::string input(reinterpret_cast<const char*>(data), size);
    for (std::size_t at = 0; at <= input.size();) {
        auto end = input.find('\0', at);
        if (end == std::string::npos) end = input.size();
        tablet::live::apply(ink, input.substr(at, end - at));
        // What a page behind is sent is always our JSON, and the ink stays within its bound.
        const auto pushed = nlohmann::json::parse(tablet::live::inkMessage(ink, seen), nullptr, false);
        if (pushed.is_discarded() || pushed["version"] != ink.version()) __builtin_trap();
        if (ink.document().dump().size() > tablet::Ink::maxInkBytes + 64) __builtin_trap();
        seen = ink.version();
        at = end + 1;
    }
    return 0;
}
