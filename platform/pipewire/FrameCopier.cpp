/*
 * Brings a frame's pixels from its file descriptor into a tightly packed buffer, through a cached
 * mapping where find() gives one and through pread otherwise. The caller runs fileHolds() first,
 * and the file state it fills in goes on to copy(), where it identifies the mapping and gives its
 * length. The mappings are the only state that changes between frames.
 */
#include "platform/pipewire/FrameCopier.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform::pipewire {

bool FrameCopier::fileHolds(const CameraNode::Frame& frame, struct stat& info) const {
    // The last row counts only its pixels, not its padding: 480 rows of 2816 bytes with a stride
    // of 2560 need 2816 * 479 + 2560 = 1351424 bytes after the offset.
    const std::uint64_t needed = std::uint64_t(frame.bytesPerRow) * (frame.height - 1) + stride();
    return ::fstat(frame.fd, &info) == 0 && std::uint64_t(info.st_size) >= frame.offset + needed;
}

bool FrameCopier::copy(const CameraNode::Frame& frame, const struct stat& info, std::uint8_t* destination) {
    if (const std::uint8_t* source = find(frame, info, Clock::now())) {
        copyRows(source, frame.bytesPerRow, destination);
        return true;
    }
    return readRows(frame, destination);
}

void FrameCopier::copyRows(const std::uint8_t* source, std::uint32_t sourceStride, std::uint8_t* destination) const {
    if (sourceStride == stride()) {
        std::memcpy(destination, source, frameBytes());
        return;
    }
    for (std::uint32_t y = 0; y < format_.height; ++y)
        std::memcpy(destination + std::size_t(y) * stride(), source + std::size_t(y) * sourceStride, stride());
}

bool FrameCopier::readRows(const CameraNode::Frame& frame, std::uint8_t* destination) const {
    const bool packed = frame.bytesPerRow == stride();
    const std::size_t run = packed ? frameBytes() : stride();
    const std::uint32_t runs = packed ? 1 : format_.height;
    for (std::uint32_t y = 0; y < runs; ++y) {
        std::uint8_t* to = destination + std::size_t(y) * stride();
        const std::uint64_t from = frame.offset + std::uint64_t(y) * frame.bytesPerRow;
        // pread may return fewer bytes than asked, so each run continues where it stopped. End of
        // file gives 0 and fails, leaving the destination partly written.
        for (std::size_t done = 0; done < run;) {
            const ssize_t n = ::pread(frame.fd, to + done, run - done, off_t(from + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += std::size_t(n);
        }
    }
    return true;
}

const std::uint8_t* FrameCopier::find(const CameraNode::Frame& frame, const struct stat& info, Clock::time_point now) {
    // Expiry comes before the lookup, so a mapping idle for over a second is unmapped even if this
    // frame would have matched it.
    std::erase_if(mappings_, [&](Mapping& mapping) {
        const bool unused = now - mapping.lastUse > unusedFor;
        if (unused) ::munmap(mapping.address, mapping.length);
        return unused;
    });
    // A mapping keeps its file alive, so the inode number cannot pass to another file meanwhile. A
    // file that has grown no longer matches and is mapped anew.
    for (auto& mapping : mappings_)
        if (mapping.device == info.st_dev && mapping.inode == info.st_ino && mapping.length == std::size_t(info.st_size)) {
            mapping.lastUse = now;
            return static_cast<const std::uint8_t*>(mapping.address) + frame.offset;
        }
    const int seals = ::fcntl(frame.fd, F_GET_SEALS);
    if (seals < 0 || !(seals & F_SEAL_SHRINK)) return nullptr;
    // Mapped before making room, so a failure here costs no cached mapping.
    void* address = ::mmap(nullptr, std::size_t(info.st_size), PROT_READ, MAP_SHARED, frame.fd, 0);
    if (address == MAP_FAILED) return nullptr;
    if (mappings_.size() == most) {
        auto oldest = std::min_element(mappings_.begin(), mappings_.end(),
                                       [](const auto& a, const auto& b) { return a.lastUse < b.lastUse; });
        ::munmap(oldest->address, oldest->length);
        mappings_.erase(oldest);
    }
    mappings_.push_back({info.st_dev, info.st_ino, address, std::size_t(info.st_size), now});
    return static_cast<const std::uint8_t*>(address) + frame.offset;
}

void FrameCopier::clear() {
    for (auto& mapping : mappings_) ::munmap(mapping.address, mapping.length);
    mappings_.clear();
}

}  // namespace platform::pipewire
