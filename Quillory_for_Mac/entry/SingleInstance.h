#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <string>

class QLocalServer;

// One app at a time. The first process holds a lock in the runtime folder for its whole life and
// listens on a socket beside it; a later start finds the lock taken, asks the first one over the
// socket to show its window, and ends. The check comes before anything else starts, so a later
// start touches neither the settings nor the camera. Main thread.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Claim { first, told, unanswered };

    // `folder` holds the lock and the socket; `name` names both.
    SingleInstance(std::string folder, std::string name);
    ~SingleInstance() override;

    // The folder for this user: $XDG_RUNTIME_DIR, or a folder of this user's own in /tmp.
    static std::string runtimeFolder();

    // Takes the lock, or tells the process that holds it to show itself, passing on this start's
    // activation token (XDG_ACTIVATION_TOKEN, DESKTOP_STARTUP_ID) so the desktop lets it take the focus.
    // Needs no application object.
    Claim claim();

    // Once the application object exists, for the first process: listens for later starts, each
    // handed to `show` with its token (empty when it brought none).
    bool listen(std::function<void(const std::string& token)> show);

private:
    void accept();

    std::string lockPath_;
    std::string socketPath_;
    int lock_ = -1;
    QLocalServer* server_ = nullptr;  // parent-owned
    std::function<void(const std::string&)> show_;
};
