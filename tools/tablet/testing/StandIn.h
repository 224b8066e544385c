#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform {
class ChildProcess;
}

namespace tablet::testing {

// The tablet stand-in as a child process, for tests and benchmarks: started with the given
// flags (plus --port 0 --events), its output collected line by line, ended with the object.
class StandIn {
public:
    explicit StandIn(std::vector<std::string> flags);
    ~StandIn();

    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    const std::string& address() const { return address_; }  // the overlay address
    const std::string& key() const { return key_; }
    int port() const { return port_; }                         // the HTTP port; pictures on port() + 1
    int pid() const;

    std::vector<std::string> lines() const;
    // Lines that start with `prefix` followed by a space.
    std::vector<std::string> events(const std::string& prefix) const;
    // Waits until `done` holds for the lines so far; false after `timeout`.
    bool waitFor(const std::function<bool(const std::vector<std::string>&)>& done, std::chrono::milliseconds timeout);
    bool waitForEvents(const std::string& prefix, std::size_t count, std::chrono::milliseconds timeout);

    // The fields of an event line: "picture n=1 bytes=20" gives {"n": "1", "bytes": "20"}. A field
    // named "name" runs to the end of the line.
    static std::map<std::string, std::string> fields(const std::string& line);

private:
    void readOutput();
    // Ends the stand-in and waits for the last of its output.
    void end();

    std::unique_ptr<platform::ChildProcess> process_;
    std::string address_;
    std::string key_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::thread reader_;
};

}  // namespace tablet::testing
