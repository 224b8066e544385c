#pragma once

#include "platform/base/Mutex.h"
#include "platform/base/UniqueFd.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform::media {

// Memory that other processes can map without a copy (a sealed memfd): what backs pixel buffers.
// Thread-safe. The mapping is made on first use and lives as long as the object.
class SharedMemory {
public:
    // A new memfd of `size` bytes, sealed so that nobody can shrink or grow it.
    static std::shared_ptr<SharedMemory> create(std::size_t size);
    // Takes over a descriptor received from another process. It must be a memfd that can no longer
    // shrink (so mapping it can never fault); anything else gives none and a reason in `error`.
    static std::shared_ptr<SharedMemory> adopt(UniqueFd fd, std::string* error = nullptr);

    int fd() const { return fd_.get(); }
    std::size_t size() const { return size_; }
    // Unique within this process for the life of the process; the transport's name for the memory.
    std::uint64_t id() const { return id_; }
    ino_t inode() const { return inode_; }
    // A second descriptor on the same memory that only allows reading (what readers are given).
    UniqueFd openReadOnly() const;

    // The start of the memory, mapped writable or read-only; none when the descriptor does not
    // allow it.
    std::uint8_t* map(bool writable);

    SharedMemory(UniqueFd fd, std::size_t size, ino_t inode);
    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

private:
    UniqueFd fd_;
    std::size_t size_;
    ino_t inode_;
    std::uint64_t id_;
    Mutex mutex_;
    void* readMapping_ GUARDED_BY(mutex_) = nullptr;
    void* writableMapping_ GUARDED_BY(mutex_) = nullptr;
};

}  // namespace platform::media
