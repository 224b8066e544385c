// Messages a peer sends over the tablet stand-in's picture socket, as the receiver sees them once
// the WebSocket layer has put each one together. The input is a run of records: one byte whose
// low bit says binary, two bytes of length (little-endian), the message.
#include "tools/tablet/PictureReceiver.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tablet::Tablet stand(tablet::Options{}, "fuzzkey123");
    tablet::PictureReceiver receiver(stand, 1);
    std::size_t at = 0;
    while (at + 3 <= size) {
        const bool binary = data[at] & 1;
        const std::size_t length = data[at + 1] | (static_cast<std::size_t>(data[at + 2]) << 8);
        at += 3;
        const std::size_t taken = std::min(length, size - at);
        std::vector<std::uint8_t> message(data + at, data + at + taken);
        at += taken;
        // A connection ends at a rejection or a close; nothing after it is read.
        if (receiver.message(binary, std::move(message)) != tablet::PictureReceiver::Verdict::carryOn) break;
    }
    return 0;
}
