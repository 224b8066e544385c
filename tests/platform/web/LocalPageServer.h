#pragma once

#include "platform/compositing/Image.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace quillory::testing {

// A tiny HTTP server on 127.0.0.1 for web engine tests, run by the test's own Qt event loop.
// Paths it knows answer 200 with their page; other paths 404; in `hang` mode nothing is answered.
class LocalPageServer {
public:
    LocalPageServer() {
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] { accept(); });
    }

    // Listens on `port` (0: any free port); false when the port is taken.
    bool listen(quint16 port = 0) {
        if (!server_.listen(QHostAddress::LocalHost, port)) return false;
        port_ = server_.serverPort();
        return true;
    }
    void close() {
        server_.close();
        for (QTcpSocket* socket : server_.findChildren<QTcpSocket*>()) socket->abort();
    }

    quint16 port() const { return port_; }
    std::string base() const { return "127.0.0.1:" + std::to_string(port_); }

    void setPage(const std::string& path, std::string html) { pages_[path] = std::move(html); }
    bool hang = false;
    std::vector<std::string> requests;  // request paths, in order

private:
    void accept() {
        while (QTcpSocket* socket = server_.nextPendingConnection()) {
            socket->setParent(&server_);  // parent-owned, like every connection the server made
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { read(socket); });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
                buffers_.erase(socket);
                socket->deleteLater();
            });
        }
    }

    void read(QTcpSocket* socket) {
        auto& buffer = buffers_[socket];
        buffer += socket->readAll().toStdString();
        const auto end = buffer.find("\r\n\r\n");
        if (end == std::string::npos) return;
        const auto firstSpace = buffer.find(' ');
        const auto secondSpace = buffer.find(' ', firstSpace + 1);
        const std::string path = buffer.substr(firstSpace + 1, secondSpace - firstSpace - 1);
        buffers_.erase(socket);
        requests.push_back(path);
        if (hang) return;
        const auto page = pages_.find(path);
        const std::string body = page != pages_.end() ? page->second : "not here";
        const std::string status = page != pages_.end() ? "200 OK" : "404 Not Found";
        const std::string response = "HTTP/1.1 " + status + "\r\nContent-Type: text/html; charset=utf-8\r\n" +
                                     "Content-Length: " + std::to_string(body.size()) +
                                     "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
        socket->write(response.data(), qint64(response.size()));
        socket->disconnectFromHost();
    }

    QTcpServer server_;
    quint16 port_ = 0;
    std::map<std::string, std::string> pages_;
    std::map<QTcpSocket*, std::string> buffers_;
};

// Runs the Qt event loop until `done` holds or `timeout` passes; whether it holds.
inline bool runEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeout.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

inline void runEventsFor(std::chrono::milliseconds duration) {
    runEventsUntil([] { return false; }, duration);
}

// A transparent page with one opaque square of `colour` at (left, top), `size` pixels wide.
inline std::string squarePage(int left, int top, int size, const std::string& colour) {
    return "<!doctype html><html><head><style>html,body{margin:0;background:transparent}</style></head><body>"
           "<div style=\"position:absolute;left:" + std::to_string(left) + "px;top:" + std::to_string(top) +
           "px;width:" + std::to_string(size) + "px;height:" + std::to_string(size) + "px;background:" + colour +
           "\"></div></body></html>";
}

// Pixel (x, y) of a 'BGRA' image as 0xAARRGGBB.
inline std::uint32_t pixel(const platform::compositing::Image& image, int x, int y) {
    const std::uint8_t* p = image.row(y) + 4 * x;
    return std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}

}  // namespace quillory::testing
