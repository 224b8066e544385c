#pragma once

#include "platform/base/UniqueFd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace platform {

// An eventfd that one thread raises and another waits on (polls); closed with its owner.
class Wakeup {
public:
    Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    void raise() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
    }
    void clear() const {
        std::uint64_t count;
        [[maybe_unused]] ssize_t n = ::read(fd_.get(), &count, sizeof count);
    }
    int fd() const { return fd_.get(); }

private:
    UniqueFd fd_;
};

}  // namespace platform
