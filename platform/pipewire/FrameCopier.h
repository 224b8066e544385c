#pragma once

#include "platform/pipewire/CameraNode.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace platform::pipewire {

// Copies a frame's pixels into a PipeWire buffer of the node's format, tightly packed.
//
// Keeps read-only mappings of the memfds that frames come from while they are in use: mapping a
// frame afresh costs as much again as copying it, and pread twice as much. Only memory sealed
// against shrinking is mapped (reading it can never fault); other memory is read with pread, where
// a short file is a short read.
// Used on the node's thread (or under its thread-loop lock).
class FrameCopier {
public:
    explicit FrameCopier(CameraNode::Format format) : format_(format) {}
    FrameCopier(const FrameCopier&) = delete;
    FrameCopier& operator=(const FrameCopier&) = delete;
    ~FrameCopier() { clear(); }

    std::uint32_t stride() const { return format_.width * 4; }
    std::size_t frameBytes() const { return std::size_t(stride()) * format_.height; }

    // Whether the frame's file holds every pixel it claims (one that claims more would fault when
    // read); `info` is the file's state, for copy().
    bool fileHolds(const CameraNode::Frame& frame, struct stat& info) const;
    // False when the pixels could not be read.
    bool copy(const CameraNode::Frame& frame, const struct stat& info, std::uint8_t* destination);
    // Lets every mapping go.
    void clear();

private:
    using Clock = std::chrono::steady_clock;
    // The frame's first pixel, or none when the memory is to be read instead.
    const std::uint8_t* find(const CameraNode::Frame& frame, const struct stat& info, Clock::time_point now);
    void copyRows(const std::uint8_t* source, std::uint32_t sourceStride, std::uint8_t* destination) const;
    bool readRows(const CameraNode::Frame& frame, std::uint8_t* destination) const;

    static constexpr auto unusedFor = std::chrono::seconds(1);
    static constexpr std::size_t most = 16;
    struct Mapping {
        dev_t device;
        ino_t inode;
        void* address;
        std::size_t length;
        Clock::time_point lastUse;
    };
    const CameraNode::Format format_;
    std::vector<Mapping> mappings_;
};

}  // namespace platform::pipewire
