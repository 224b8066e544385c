#pragma once

// Records ended by one byte (lines, NUL-ended messages) read off a non-blocking descriptor, each by
// a deadline. Header-only, as the rest of the base layer.

#include "platform/base/UniqueFd.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace platform {

// Owns the descriptor and closes it at its end of file.
class RecordReader {
public:
    static constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

    RecordReader() = default;
    // `limit`: how many bytes may wait for a delimiter before the reader gives up on the stream.
    explicit RecordReader(int fd, char delimiter = '\n', std::size_t limit = unlimited)
        : fd_(fd), delimiter_(delimiter), limit_(limit) {}

    // -1 once its end of file was read (or it was closed).
    int fd() const { return fd_.get(); }

    // The next record without its delimiter; nothing when none is whole by `deadline`, at end of
    // file, or once more than `limit` bytes wait without a delimiter.
    std::optional<std::string> next(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            if (const auto end = buffered_.find(delimiter_); end != std::string::npos) {
                std::string record = buffered_.substr(0, end);
                buffered_.erase(0, end + 1);
                return record;
            }
            if (buffered_.size() > limit_) return std::nullopt;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !fd_.valid()) return std::nullopt;
            fill(left);
        }
    }

    // Waits up to `wait` for bytes and keeps what one read gives; whether any came. Once closed it
    // only waits (poll skips a negative descriptor).
    bool fill(std::chrono::milliseconds wait) {
        pollfd watch{fd_.get(), POLLIN, 0};
        if (::poll(&watch, 1, int(wait.count())) <= 0) return false;
        char chunk[65536];
        const ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
        if (n == 0) fd_.reset();
        if (n <= 0) return false;
        buffered_.append(chunk, std::size_t(n));
        return true;
    }

    // What was read and not yet handed out as a record, handed over.
    std::string take() { return std::exchange(buffered_, {}); }

    void close() { fd_.reset(); }

private:
    UniqueFd fd_;
    char delimiter_ = '\n';
    std::size_t limit_ = unlimited;
    std::string buffered_;
};

}  // namespace platform
