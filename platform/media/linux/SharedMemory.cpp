/*
 * Wraps a memfd as a block of memory that several processes can map. A block is either created
 * here, sized and then sealed, or adopted from a received descriptor once its seals and size have
 * been checked; both ways end in the one constructor. Mappings are made on demand under the mutex
 * and last until the destructor unmaps them.
 */
#include "platform/media/SharedMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace platform::media {

namespace {

// Ids count from 1 within this process. Two objects over the same memfd get different ids but
// share an inode number.
std::atomic<std::uint64_t> nextId{1};

void setError(std::string* error, const char* text) {
    if (error) *error = text;
}

}  // namespace

std::shared_ptr<SharedMemory> SharedMemory::create(std::size_t size) {
    if (size == 0) return nullptr;
    UniqueFd fd(::memfd_create("quillory-pixels", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd.valid()) return nullptr;
    // Sizing comes before sealing: a new memfd is empty, and F_SEAL_GROW would refuse this call.
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return nullptr;
    // Readers in other processes map it: it must never shrink under them.
    if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) return nullptr;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return nullptr;
    return std::make_shared<SharedMemory>(std::move(fd), size, st.st_ino);
}

std::shared_ptr<SharedMemory> SharedMemory::adopt(UniqueFd fd, std::string* error) {
    if (!fd.valid()) {
        setError(error, "no descriptor");
        return nullptr;
    }
    const int seals = ::fcntl(fd.get(), F_GET_SEALS);
    if (seals < 0) {
        setError(error, "not a memfd");
        return nullptr;
    }
    // Without this seal the other side could truncate the file, and touching a mapped page past
    // the new end would raise SIGBUS.
    if (!(seals & F_SEAL_SHRINK)) {
        setError(error, "memory that can shrink");
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || st.st_size <= 0) {
        setError(error, "empty memory");
        return nullptr;
    }
    // Our own descriptors close on exec; a received one must too.
    ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
    return std::make_shared<SharedMemory>(std::move(fd), static_cast<std::size_t>(st.st_size), st.st_ino);
}

SharedMemory::SharedMemory(UniqueFd fd, std::size_t size, ino_t inode)
    : fd_(std::move(fd)), size_(size), inode_(inode), id_(nextId.fetch_add(1)) {}

SharedMemory::~SharedMemory() {
    if (readMapping_) ::munmap(readMapping_, size_);
    if (writableMapping_) ::munmap(writableMapping_, size_);
}

UniqueFd SharedMemory::openReadOnly() const {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd_.get());
    // Opening through /proc gives a new open file description with read-only access; a dup would
    // share the writable one.
    return UniqueFd(::open(path, O_RDONLY | O_CLOEXEC));
}

std::uint8_t* SharedMemory::map(bool writable) {
    MutexLock lock(mutex_);
    // A writable mapping also serves readers. The reverse does not hold: map(false) followed by
    // map(true) leaves two addresses over the same pages.
    if (writableMapping_) return static_cast<std::uint8_t*>(writableMapping_);
    if (!writable && readMapping_) return static_cast<std::uint8_t*>(readMapping_);
    // A mapping, once made, stays until the end: a reader elsewhere may still hold its address.
    void* mapping = ::mmap(nullptr, size_, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd_.get(), 0);
    if (mapping == MAP_FAILED) return nullptr;
    (writable ? writableMapping_ : readMapping_) = mapping;
    return static_cast<std::uint8_t*>(mapping);
}

}  // namespace platform::media
