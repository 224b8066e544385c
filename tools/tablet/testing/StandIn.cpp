#include "StandIn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace tablet::testing {

StandIn::StandIn(std::vector<std::string> flags) {
    std::vector<std::string> arguments{QUILLORY_TABLET_EXECUTABLE, "--port", "0", "--events"};
    arguments.insert(arguments.end(), flags.begin(), flags.end());
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[1]);
    output_ = pipeEnds[0];
    if (spawned != 0) {
        close(output_);
        throw std::runtime_error("cannot start " + arguments[0]);
    }
    reader_ = std::thread([this] { readOutput(); });

    if (!waitFor([](const auto& lines) { return !lines.empty(); }, std::chrono::seconds(10))) {
        throw std::runtime_error("the stand-in printed no address");
    }
    address_ = lines().front();
    // http://HOST:PORT/KEY/
    const auto keyEnd = address_.size() - 1;
    const auto keyStart = address_.rfind('/', keyEnd - 1) + 1;
    key_ = address_.substr(keyStart, keyEnd - keyStart);
    const auto colon = address_.rfind(':', keyStart);
    port_ = std::atoi(address_.substr(colon + 1, keyStart - colon - 2).c_str());
}

StandIn::~StandIn() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (output_ >= 0) close(output_);
}

void StandIn::readOutput() {
    std::string pending;
    char chunk[4096];
    for (;;) {
        const auto n = read(output_, chunk, sizeof chunk);
        if (n <= 0) break;
        pending.append(chunk, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            {
                std::lock_guard lock(mutex_);
                lines_.push_back(pending.substr(0, end));
            }
            pending.erase(0, end + 1);
            changed_.notify_all();
        }
    }
}

std::vector<std::string> StandIn::lines() const {
    std::lock_guard lock(mutex_);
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
    return changed_.wait_for(lock, timeout, [&] { return done(lines_); });
}

bool StandIn::waitForEvents(const std::string& prefix, std::size_t count, std::chrono::milliseconds timeout) {
    return waitFor(
        [&](const std::vector<std::string>& lines) {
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
