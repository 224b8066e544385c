#pragma once

#include "platform/base/UniqueFd.h"

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace platform::avcapture::gst {

// A child process with its stdout on a pipe, killed and reaped when destroyed.
class Helper {
public:
    enum class Outcome { done, failed, hung };

    Helper(const std::string& path, std::vector<std::string> args);
    ~Helper();
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    int output() const { return out_.get(); }
    bool started() const { return pid_ > 0 && out_.valid(); }

    // Everything it prints until it exits (done when it exits normally), within `timeout`; given
    // up early (as hung) once `cancel` is readable.
    Outcome run(std::chrono::milliseconds timeout, std::string& text, int cancel = -1);

private:
    static constexpr std::size_t maxListing = 4 << 20;
    pid_t pid_ = -1;
    UniqueFd out_;
};

}  // namespace platform::avcapture::gst
