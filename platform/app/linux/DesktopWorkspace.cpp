#include "platform/app/linux/QtApp.h"

#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace platform::app {
namespace {

// Addresses go to the desktop's handler; the settings pages the app knows by their macOS
// addresses go to the desktop's own settings app, at the nearest page it has. Main thread.
class DesktopWorkspace final : public Workspace {
public:
    bool openURL(const std::string& url) override {
        if (!isSettingsPage(url)) return QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
        const auto command = settingsCommand(url);
        if (!command) return false;
        return QProcess::startDetached(command->first(), command->mid(1));
    }

    bool canOpenURL(const std::string& url) const override { return !isSettingsPage(url) || settingsCommand(url); }

private:
    static bool isSettingsPage(const std::string& url) { return url.rfind("x-apple.systempreferences:", 0) == 0; }

    // The program and its arguments, when this desktop has a page for `url`. Screen recording is
    // granted per request by the portal, but GNOME lists what it granted under privacy. Camera
    // extensions are user services here: GNOME's page for what apps may do in the background and
    // KDE's autostart page are where a person lets one run.
    static std::optional<QStringList> settingsCommand(const std::string& url) {
        const QString desktop = qEnvironmentVariable("XDG_CURRENT_DESKTOP");
        const bool gnome = desktop.contains("GNOME", Qt::CaseInsensitive);
        const bool kde = desktop.contains("KDE", Qt::CaseInsensitive);
        QStringList programs;
        QString page;
        if (gnome && url == screenRecordingSettings) {
            programs = {"gnome-control-center"};
            page = "privacy";
        } else if (gnome && url == cameraExtensionSettings) {
            programs = {"gnome-control-center"};
            page = "applications";
        } else if (kde && url == cameraExtensionSettings) {
            programs = {"systemsettings", "systemsettings5"};
            page = "kcm_autostart";
        }
        for (const QString& program : programs) {
            const QString path = QStandardPaths::findExecutable(program);
            if (!path.isEmpty()) return QStringList{path, page};
        }
        return std::nullopt;
    }
};

}  // namespace

std::shared_ptr<Workspace> makeWorkspace() { return std::make_shared<DesktopWorkspace>(); }

}  // namespace platform::app
