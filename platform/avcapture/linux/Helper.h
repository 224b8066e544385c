#pragma once

#include "platform/base/ChildProcess.h"

#include <chrono>
#include <string>
#include <vector>

namespace platform::avcapture::gst {

// The PipeWire lister in a process of its own, its stdout on a pipe and its stderr discarded;
// killed and reaped when destroyed.
class Helper {
public:
    enum class Outcome { done, failed, hung };

    Helper(const std::string& path, std::vector<std::string> args);

    int output() const { return child_.output(); }
    bool started() const { return child_.pid() > 0 && child_.output() >= 0; }

    // Everything it prints until it exits (done when it exits normally), within `timeout`; given
    // up early (as hung) once `cancel` is readable.
    Outcome run(std::chrono::milliseconds timeout, std::string& text, int cancel = -1);

private:
    static constexpr std::size_t maxListing = 4 << 20;
    ChildProcess child_;
};

}  // namespace platform::avcapture::gst
