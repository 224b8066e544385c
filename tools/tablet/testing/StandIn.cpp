/*
 * Runs the tablet program as a child and turns its output into a growing list of lines that tests
 * can query or wait on. A reader thread appends each line under the mutex and wakes the waiters.
 * The constructor returns only once the first line has arrived, since the key and port are parsed
 * from it.
 */
#include "StandIn.h"

#include "platform/base/ChildProcess.h"

#include <signal.h>

#include <cstdlib>
#include <stdexcept>

namespace tablet::testing {

StandIn::StandIn(std::vector<std::string> flags) {
    std::vector<std::string> arguments{QUILLORY_TABLET_EXECUTABLE, "--port", "0", "--events"};
    arguments.insert(arguments.end(), flags.begin(), flags.end());
    process_ = std::make_unique<platform::ChildProcess>(arguments);
    if (process_->pid() <= 0) throw std::runtime_error("cannot start " + arguments[0]);
    reader_ = std::thread([this] { readOutput(); });

    if (!waitFor([](const auto& lines) { return !lines.empty(); }, std::chrono::seconds(10))) {
        // A throwing constructor runs no destructor, and destroying a joinable thread terminates
        // the program, so the reader is joined here first.
        end();
        throw std::runtime_error("the stand-in printed no address");
    }
    address_ = lines().front();
    // http://HOST:PORT/KEY/
    const auto keyEnd = address_.size() - 1;
    const auto keyStart = address_.rfind('/', keyEnd - 1) + 1;
    key_ = address_.substr(keyStart, keyEnd - keyStart);
    // For an address ending in h:8080/abc/ the key is "abc", and the nearest colon before it
    // starts the port, even when an IPv6 host has colons of its own.
    const auto colon = address_.rfind(':', keyStart);
    port_ = std::atoi(address_.substr(colon + 1, keyStart - colon - 2).c_str());
}

StandIn::~StandIn() { end(); }

int StandIn::pid() const { return process_ ? process_->pid() : -1; }

// Joins before the reset because the reader still uses the process. A second call finds nothing to
// join and does nothing.
void StandIn::end() {
    // Only the reader touches the process while it runs; the signal closes the output it waits on.
    if (reader_.joinable()) {
        ::kill(process_->pid(), SIGTERM);
        reader_.join();
    }
    process_.reset();
}

void StandIn::readOutput() {
    // Nothing but the end of the output stops this wait.
    while (auto line = process_->readLine(std::chrono::hours(24))) {
        {
            std::lock_guard lock(mutex_);
            lines_.push_back(std::move(*line));
        }
        changed_.notify_all();
    }
}

std::vector<std::string> StandIn::lines() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so callers can loop over it while the reader keeps appending.
    return lines_;
}

std::vector<std::string> StandIn::events(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& line : lines()) {
        if (line.rfind(prefix + " ", 0) == 0) found.push_back(line);
    }
    return found;
}

bool StandIn::waitFor(const std::function<bool(const std::vector<std::string>&)>& done,
                      std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // `done` runs with the mutex held, so it must not call lines() or events(), which would lock
    // it again. It is tested before the first wait, so lines that came earlier count too.
    return changed_.wait_for(lock, timeout, [&] { return done(lines_); });
}

bool StandIn::waitForEvents(const std::string& prefix, std::size_t count, std::chrono::milliseconds timeout) {
    return waitFor(
        [&](const std::vector<std::string>& lines) {
            // Counts from the start of the output, so `count` is a total and not a number of new
            // events.
            std::size_t n = 0;
            for (const auto& line : lines) n += line.rfind(prefix + " ", 0) == 0;
            return n >= count;
        },
        timeout);
}

std::map<std::string, std::string> StandIn::fields(const std::string& line) {
    std::map<std::string, std::string> result;
    std::size_t at = line.find(' ');
    while (at != std::string::npos) {
        const auto start = at + 1;
        const auto equals = line.find('=', start);
        if (equals == std::string::npos) break;
        const auto key = line.substr(start, equals - start);
        // "stats fps=30 name=My Page" gives fps "30" and name "My Page"; splitting at spaces would
        // lose "Page".
        if (key == "name") {
            result[key] = line.substr(equals + 1);
            break;
        }
        at = line.find(' ', equals);
        result[key] = line.substr(equals + 1, at == std::string::npos ? std::string::npos : at - equals - 1);
    }
    return result;
}

}  // namespace tablet::testing
