#include "SingleInstance.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

using namespace std::chrono_literals;

namespace {

constexpr std::size_t maxLine = 512;  // "show " and a token; anything longer is not ours
constexpr auto listenTime = 5s;       // for the first process to listen: it does so early
constexpr auto answerTime = 30s;      // and to answer, once it has come up (a slow machine, a busy one)
constexpr const char* request = "show ";
constexpr const char* answer = "shown\n";

// What a desktop hands a start to pass the focus on; only printable ASCII is passed further.
std::string activationToken() {
    for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        std::string token(value);
        if (token.size() > maxLine - 16) return {};
        for (char c : token) {
            if (c <= ' ' || c > '~') return {};
        }
        return token;
    }
    return {};
}

// Connects to `path` within `listenTime`, sends the request and waits for the answer within `answerTime`.
bool tell(const std::string& path, const std::string& token) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    auto end = std::chrono::steady_clock::now() + listenTime;
    int fd = -1;
    // The first process may hold the lock without listening yet (it is still starting).
    while (true) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
        ::close(fd);
        fd = -1;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
    end = std::chrono::steady_clock::now() + answerTime;
    const std::string line = request + token + "\n";
    bool shown = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == ssize_t(line.size());
    std::string reply;
    while (shown && reply.find('\n') == std::string::npos && reply.size() < maxLine) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd readable{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&readable, 1, int(left.count())) <= 0) break;
        char buffer[64];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        reply.append(buffer, std::size_t(n));
    }
    ::close(fd);
    return shown && reply == answer;
}

}  // namespace

SingleInstance::SingleInstance(std::string folder, std::string name)
    : lockPath_(folder + "/" + name + ".lock"), socketPath_(folder + "/" + name + ".socket") {}

SingleInstance::~SingleInstance() {
    if (server_) server_->close();
    if (lock_ >= 0) {
        ::unlink(socketPath_.c_str());  // ours: we hold the lock
        ::close(lock_);
    }
}

std::string SingleInstance::runtimeFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) return runtime;
    // Without one, a folder of this user's own, refused when someone else made it.
    const std::string folder = "/tmp/quillory-" + std::to_string(::getuid());
    ::mkdir(folder.c_str(), 0700);
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
        (info.st_mode & 077) != 0)
        return {};
    return folder;
}

SingleInstance::Claim SingleInstance::claim() {
    lock_ = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_ < 0) return Claim::first;  // nowhere to keep a lock: run, as before
    if (::flock(lock_, LOCK_EX | LOCK_NB) == 0) return Claim::first;
    ::close(lock_);
    lock_ = -1;
    return tell(socketPath_, activationToken()) ? Claim::told : Claim::unanswered;
}

bool SingleInstance::listen(std::function<void(const std::string& token)> show) {
    if (lock_ < 0) return false;
    show_ = std::move(show);
    // We hold the lock, so a socket left there is from a process that has ended.
    ::unlink(socketPath_.c_str());
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
    return server_->listen(QString::fromStdString(socketPath_));
}

void SingleInstance::accept() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // A peer that says nothing in time is dropped.
        QTimer::singleShot(listenTime, socket, [socket] { socket->abort(); });
        connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > qint64(maxLine)) socket->abort();
                return;
            }
            const QByteArray line = socket->readLine(maxLine + 1).trimmed();
            if (line != "show" && !line.startsWith(request)) return socket->abort();
            const std::string token = line.mid(int(std::strlen(request))).trimmed().toStdString();
            if (show_) show_(token);
            socket->write(answer);
            socket->disconnectFromServer();
        });
    }
}
