/*
 * Runs a headless Chromium as a child process and drives it through the DevTools protocol over two
 * pipes. The constructor starts the browser, and each request then goes through call, which writes
 * one JSON message ended by a zero byte and reads records until the reply with its id arrives.
 * openPage gives a session id, which evaluate needs to run script in that page. Calls belong to
 * one thread, because they share the pipes and the id counter. The destructor ends the browser
 * with its helpers. Pixel lookup and base64 decoding serve frames brought back from a page.
 */
#include "Chromium.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <thread>

namespace quillory::test {

namespace {

constexpr std::size_t maximumMessage = 64 << 20;  // a frame of 1280 × 720 in base64 is under 5 MB

}  // namespace

Chromium::Chromium(const std::string& profile, const std::string& logFile) {
    // With --remote-debugging-pipe the browser reads commands from descriptor 3 and writes answers
    // to 4, which is why the child moves its pipe ends there.
    std::vector<std::string> argv = {
        "chromium", "--headless=new", "--disable-gpu", "--use-fake-ui-for-media-stream",
        "--enable-features=WebRtcPipeWireCamera", "--user-data-dir=" + profile, "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync", "--disable-quic",
        "--remote-debugging-pipe", "about:blank"};
    // Chromium refuses to start as root with its sandbox on.
    if (::geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");
    // Built before the fork, since allocating in the child is not allowed there. The pointers lead
    // into argv, which must not change after this.
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);

    int toBrowser[2], fromBrowser[2];
    // Close-on-exec keeps the spare pipe ends out of the browser, where they would hide the end of
    // input. The copies that dup2 makes on 3 and 4 do not carry the flag and survive the exec.
    if (::pipe2(toBrowser, O_CLOEXEC) != 0) return;
    if (::pipe2(fromBrowser, O_CLOEXEC) != 0) {
        ::close(toBrowser[0]);
        ::close(toBrowser[1]);
        return;
    }
    const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t parent = ::getpid();
    started_ = std::chrono::steady_clock::now();
    pid_ = ::fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls from here on.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal will come; a changed parent
        // id reveals that.
        if (::getppid() != parent) ::_exit(127);
        ::setpgid(0, 0);  // its helpers go with it
        if (log >= 0) {
            ::dup2(log, STDOUT_FILENO);
            ::dup2(log, STDERR_FILENO);
        }
        // Above 4 first, so that moving one onto 3 or 4 cannot close the other.
        const int in = ::fcntl(toBrowser[0], F_DUPFD_CLOEXEC, 10), out = ::fcntl(fromBrowser[1], F_DUPFD_CLOEXEC, 10);
        ::dup2(in, 3);
        ::dup2(out, 4);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(toBrowser[0]);
    ::close(fromBrowser[1]);
    if (log >= 0) ::close(log);
    commands_ = toBrowser[1];
    // The reader takes over the descriptor and splits the stream at zero bytes, the protocol's end
    // of message.
    responses_ = platform::RecordReader(fromBrowser[0], '\0', maximumMessage);
    ::fcntl(responses_.fd(), F_SETFL, O_NONBLOCK);
    if (pid_ < 0) pid_ = -1;
}

Chromium::~Chromium() {
    if (commands_ >= 0) ::close(commands_);
    responses_.close();
    // Needed before the kills below: a negated 0 would signal this process's own group, and a
    // negated -1 would be process 1.
    if (pid_ <= 0) return;
    // Its whole group: the browser and the helpers it started.
    ::kill(-pid_, SIGTERM);
    // Up to 50 waits of 100 ms, so about five seconds to end in an orderly way before the group is
    // killed. Once the browser itself is reaped, helpers still left in its group are killed too.
    for (int i = 0; i < 50; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            ::kill(-pid_, SIGKILL);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

std::optional<std::chrono::milliseconds> Chromium::waitUntilReady(std::chrono::milliseconds timeout) {
    Error error;
    call("Browser.getVersion", nlohmann::json::object(), timeout, {}, &error);
    if (!error.message.empty()) return std::nullopt;
    // Counted from just before the fork, not from this call, so it is the browser's whole start-up
    // time.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
}

bool Chromium::send(const nlohmann::json& message) {
    // The zero byte ends the message. None can occur inside it, since the JSON text escapes
    // control characters.
    const std::string text = message.dump() + '\0';
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(commands_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // A pipe may take only part of a large message, so writing goes on from where it stopped.
        done += std::size_t(n);
    }
    return true;
}

std::optional<nlohmann::json> Chromium::receive(std::chrono::steady_clock::time_point deadline) {
    while (auto record = responses_.next(deadline)) {
        // Parsing without exceptions marks bad text as discarded. Such records are skipped under
        // the same deadline, so they cannot prolong the wait.
        auto message = nlohmann::json::parse(*record, nullptr, false);
        if (!message.is_discarded()) return message;
    }
    return std::nullopt;
}

nlohmann::json Chromium::call(const std::string& method, const nlohmann::json& params,
                              std::chrono::milliseconds timeout, const std::string& session, Error* error) {
    assert(std::this_thread::get_id() == owner_);
    Error ignored;
    Error& failure = error ? *error : ignored;
    failure = {};
    const int id = nextId_++;
    nlohmann::json message = {{"id", id}, {"method", method}, {"params", params}};
    if (!session.empty()) message["sessionId"] = session;
    if (pid_ <= 0 || !send(message)) {
        failure.message = method + ": the browser is not running";
        return nullptr;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (auto reply = receive(deadline)) {
        // A reply that comes after its call timed out stays in the pipe until a later call reads
        // it; the fresh id keeps it from being taken for that call's answer. Events are dropped
        // here too.
        if (!reply->contains("id") || (*reply)["id"] != id) continue;  // events and older replies
        if (reply->contains("error")) {
            failure.message = method + ": " + (*reply)["error"].value("message", std::string("error"));
            return nullptr;
        }
        return reply->value("result", nlohmann::json::object());
    }
    failure.message = method + ": no answer within " + std::to_string(timeout.count()) + " ms";
    return nullptr;
}

std::string Chromium::openPage(const std::string& url, std::chrono::milliseconds timeout) {
    auto target = call("Target.createTarget", {{"url", url}}, timeout);
    if (!target.is_object() || !target.contains("targetId")) return {};
    // With flatten, the page's messages travel over the same pipe, marked by the session id. A
    // failure in either step gives an empty string.
    auto attached = call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}}, timeout);
    if (!attached.is_object()) return {};
    return attached.value("sessionId", std::string());
}

nlohmann::json Chromium::evaluate(const std::string& session, const std::string& expression,
                                  std::chrono::milliseconds timeout, Error& error) {
    // The browser gets the time limit itself and the call waits two seconds longer, so that the
    // browser's own error can arrive before the call gives up. A promise is awaited and its result
    // comes back as plain JSON.
    auto result = call("Runtime.evaluate",
                       {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true},
                        {"timeout", timeout.count()}},
                       timeout + std::chrono::seconds(2), session, &error);
    if (!error.message.empty()) return nullptr;
    if (result.contains("exceptionDetails")) {
        const auto& details = result["exceptionDetails"];
        error.message = details.contains("exception") ? details["exception"].value("description", std::string())
                                                      : details.value("text", std::string("exception"));
        return nullptr;
    }
    // An undefined result carries no value and becomes null, with the error left empty.
    return result["result"].value("value", nlohmann::json());
}

CanvasFrame::Pixel CanvasFrame::at(int x, int y) const {
    // Rows follow each other with four bytes a pixel: at width 1280, x=2 and y=1 give (1280 + 2) *
    // 4 = 5128. The coordinates are not checked and must lie inside the frame.
    const std::size_t i = (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
}

std::vector<std::uint8_t> decodeBase64(const std::string& text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3);
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        const int v = value(c);
        if (v < 0) continue;  // padding
        // Each character adds six bits, and a byte is taken whenever eight are waiting. For
        // "QUI=", 16 and 20 make 1044 with 12 bits, which gives 65 and leaves 4; adding 8 makes 10
        // bits, which gives 66. The last 2 bits are dropped. Older bits need no clearing, as the
        // cast to a byte cuts them off.
        bits = (bits << 6) | unsigned(v);
        if ((count += 6) >= 8) {
            count -= 8;
            bytes.push_back(std::uint8_t(bits >> count));
        }
    }
    return bytes;
}

}  // namespace quillory::test
